// The trend page: pick points, pick a range, and the chart asks qlweb for min and max per
// pixel column of each pen, so any range draws from about one request of the chart's width.
// Zoom by dragging, pan with the arrows, follow live samples through server-sent events.
"use strict";

const PRESETS = [["15 min", 900], ["1 h", 3600], ["8 h", 28800], ["1 d", 86400],
                 ["7 d", 604800], ["30 d", 2592000], ["1 y", 31536000]];
const COLORS = ["#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e", "#17becf", "#8c564b",
                "#e377c2", "#7f7f7f", "#bcbd22"];
const LIVE_KEEP = 20000;  // live rows kept before the oldest go
const LIVE_RESUME_MS = 2000;  // after a queue server restart ended the stream
const LIST_MAX = 200;     // points listed at once; the search narrows a longer list

const state = {
  points: [],       // every point with its metadata
  selected: [],     // names, in the order picked
  from: 0, to: 0,   // the range shown, epoch seconds
  span: 3600,       // the range's length while following live
  live: null,       // the EventSource while following
  lastValue: {},    // point -> the newest live value
  requests: [],     // every data request made, for tests and for the curious
  chart: null,
  generation: 0,    // drops answers to requests that a newer one replaced
  colours: COLORS,  // the pens' colours, in the order picked
};

const $ = (id) => document.getElementById(id);
const now = () => Date.now() / 1000;

function status(text) { $("status").textContent = text; }

function localInput(t) {
  const d = new Date(t * 1000);
  const pad = (n) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T` +
         `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}

async function getJson(url) {
  state.requests.push(url);
  const res = await fetch(url);
  const body = await res.json().catch(() => ({ error: `HTTP ${res.status}` }));
  if (!res.ok) throw new Error(body.error || `HTTP ${res.status}`);
  return body;
}

function unitOf(name) {
  const p = state.points.find((q) => q.name === name);
  return p && p.unit ? p.unit : "";
}

function renderPoints() {
  const needle = $("search").value.trim().toLowerCase();
  const list = $("points");
  list.textContent = "";
  let shown = 0, more = 0;
  for (const p of state.points) {
    if (needle && !p.name.toLowerCase().includes(needle) &&
        !(p.description || "").toLowerCase().includes(needle)) continue;
    // The picked points stay in the list whatever the limit.
    if (shown >= LIST_MAX && !state.selected.includes(p.name)) { more++; continue; }
    shown++;
    const li = document.createElement("li");
    const label = document.createElement("label");
    const box = document.createElement("input");
    box.type = "checkbox";
    box.value = p.name;
    box.checked = state.selected.includes(p.name);
    box.addEventListener("change", () => togglePoint(p.name, box.checked));
    label.append(box, " " + p.name);
    if (p.unit) label.append(Object.assign(document.createElement("span"),
                                           { className: "unit", textContent: ` [${p.unit}]` }));
    li.append(label);
    if (p.description) li.append(Object.assign(document.createElement("div"),
                                               { className: "desc", textContent: p.description }));
    list.append(li);
  }
  if (more) list.append(Object.assign(document.createElement("li"),
                                      { className: "desc", textContent: `${more} more: search to narrow` }));
}

function togglePoint(name, on) {
  state.selected = state.selected.filter((n) => n !== name);
  if (on) state.selected.push(name);
  if (state.live) startLive();
  draw();
}

function setRange(from, to) {
  state.from = from;
  state.to = to;
  state.span = to - from;
  $("from").value = localInput(from);
  $("to").value = localInput(to);
}

function chartWidth() { return Math.max(200, Math.floor($("chart").clientWidth || 800)); }

// One scale and one axis per unit; the first on the left, the others on the right.
function buildOptions(width) {
  const units = [...new Set(state.selected.map(unitOf))];
  const scales = { x: { time: true } };
  const axes = [{}];
  units.forEach((u, i) => {
    const key = "u:" + u;
    scales[key] = { auto: true };
    axes.push({ scale: key, label: u, side: i === 0 ? 3 : 1, grid: { show: i === 0 } });
  });
  const series = [{}];
  state.selected.forEach((name, i) => {
    const u = unitOf(name);
    series.push({ label: name + (u ? ` [${u}]` : ""), scale: "u:" + u,
                  stroke: COLORS[i % COLORS.length], width: 1.5, spanGaps: false,
                  points: { show: false } });
  });
  return {
    width, height: 420, scales, axes, series,
    cursor: { drag: { x: true, y: false, setScale: false } },
    legend: { live: true },
    hooks: {
      setSelect: [(u) => {
        if (u.select.width < 3) return;
        const a = u.posToVal(u.select.left, "x"), b = u.posToVal(u.select.left + u.select.width, "x");
        u.setSelect({ left: 0, width: 0 }, false);
        stopLive();
        setRange(a, b);
        draw();
      }],
    },
  };
}

// Two values a pixel column (min and max in the order they were taken) at column start and
// middle; nulls are gaps and stay gaps.
function columns(from, step, width) {
  const x = new Array(width * 2);
  for (let k = 0; k < width; k++) { x[2 * k] = from + k * step; x[2 * k + 1] = from + (k + 0.5) * step; }
  return x;
}

async function draw() {
  const generation = ++state.generation;
  const width = chartWidth();
  if (state.selected.length === 0) {
    makeChart([[]], width);
    status("pick points on the left");
    return;
  }
  const plotWidth = Math.max(100, width - 60 * new Set(state.selected.map(unitOf)).size);
  const q = (p) => `/api/v1/plot?point=${encodeURIComponent(p)}&from=${state.from}` +
                   `&to=${state.to}&width=${plotWidth}`;
  status("loading…");
  try {
    const answers = await Promise.all(state.selected.map((p) => getJson(q(p))));
    if (generation !== state.generation) return;
    const a0 = answers[0];
    const data = [columns(a0.from, a0.step, a0.width), ...answers.map((a) => a.values)];
    for (const [i, a] of answers.entries()) {
      for (let k = a.values.length - 1; k >= 0; k--) {
        if (a.values[k] !== null) { state.lastValue[state.selected[i]] = a.values[k]; break; }
      }
    }
    makeChart(data, width);
    status(`${state.selected.length} pen(s), ${new Date(state.from * 1000).toLocaleString()} ` +
           `to ${new Date(state.to * 1000).toLocaleString()}`);
  } catch (e) {
    if (generation === state.generation) status("failed: " + e.message);
  }
}

function makeChart(data, width) {
  if (state.chart) state.chart.destroy();
  state.chart = new uPlot(buildOptions(width), data, $("chart"));
  if (data[0].length) state.chart.setScale("x", { min: state.from, max: state.to });
}

function pan(direction) {
  stopLive();
  const d = (state.to - state.from) / 2 * direction;
  setRange(state.from + d, state.to + d);
  draw();
}

function stopLive() {
  if (state.live) state.live.close();
  state.live = null;
  $("live").checked = false;
}

let redrawPending = false;
function scheduleRedraw() {
  if (redrawPending) return;
  redrawPending = true;
  requestAnimationFrame(() => {
    redrawPending = false;
    const u = state.chart;
    if (!u) return;
    u.setData(u.data, false);
    u.setScale("x", { min: state.from, max: state.to });
  });
}

// Follows the chosen points: each sample adds a row holding every pen's newest value.
function startLive() {
  if (state.live) state.live.close();
  state.live = null;
  if (!$("live").checked || state.selected.length === 0) return;
  // One point= per pen: a name may hold a comma.
  const url = "/api/v1/live?" + state.selected.map((p) => "point=" + encodeURIComponent(p)).join("&");
  state.requests.push(url);
  const source = new EventSource(url);
  state.live = source;
  source.addEventListener("sample", (ev) => {
    const s = JSON.parse(ev.data);
    const u = state.chart;
    const i = state.selected.indexOf(s.point);
    if (!u || i < 0) return;
    state.lastValue[s.point] = s.v;
    const x = u.data[0];
    if (x.length && s.t < x[x.length - 1]) return;  // older than what is drawn
    x.push(s.t);
    state.selected.forEach((name, k) => {
      u.data[k + 1].push(name in state.lastValue ? state.lastValue[name] : null);
    });
    if (x.length > LIVE_KEEP) for (const col of u.data) col.splice(0, x.length - LIVE_KEEP);
    state.to = Math.max(now(), s.t);
    state.from = state.to - state.span;
    scheduleRedraw();
  });
  source.addEventListener("end", (ev) => {
    let reason = "";
    try { reason = JSON.parse(ev.data).reason; } catch (e) { reason = ev.data; }
    status("live ended: " + reason);
    stopLive();
    // A restart of the queue server ends every stream: follow again once it may serve, the
    // chart drawn anew from what the historian holds.
    if (reason.startsWith("the queue server restarted")) {
      setTimeout(() => {
        if (state.live || $("live").checked) return;  // the user has chosen since
        $("live").checked = true;
        setRange(now() - state.span, now());
        draw().then(startLive);
      }, LIVE_RESUME_MS);
    }
  });
  source.onerror = () => { if (state.live === source) status("live: connection lost"); };
}

async function main() {
  for (const [label, seconds] of PRESETS) {
    const b = document.createElement("button");
    b.type = "button";
    b.textContent = label;
    b.addEventListener("click", () => { setRange(now() - seconds, now()); draw(); startLive(); });
    $("presets").append(b);
  }
  $("apply").addEventListener("click", () => {
    const a = Date.parse($("from").value) / 1000, b = Date.parse($("to").value) / 1000;
    if (!(a < b)) { status("the range must start before it ends"); return; }
    stopLive();
    setRange(a, b);
    draw();
  });
  $("pan-left").addEventListener("click", () => pan(-1));
  $("pan-right").addEventListener("click", () => pan(1));
  document.addEventListener("keydown", (e) => {
    if (e.target.tagName === "INPUT") return;
    if (e.key === "ArrowLeft") pan(-1);
    if (e.key === "ArrowRight") pan(1);
  });
  $("chart").addEventListener("dblclick", () => { setRange(state.from - state.span, state.to + state.span); draw(); });
  $("live").addEventListener("change", () => {
    if ($("live").checked) {
      setRange(now() - state.span, now());
      draw().then(startLive);
    } else {
      stopLive();
    }
  });
  $("search").addEventListener("input", renderPoints);
  window.addEventListener("resize", () => draw());
  setRange(now() - 3600, now());
  try {
    state.points = (await getJson("/api/v1/points")).points;
    renderPoints();
  } catch (e) {
    // An empty chart under the reason: draw() would put "pick points" over it.
    makeChart([[]], chartWidth());
    status("cannot list the points: " + e.message);
    return;
  }
  draw();
}

window.qlweb = state;
main();
