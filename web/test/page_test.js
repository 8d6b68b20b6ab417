// Browser test of the trend page, driven by puppeteer-core in Debian's chromium against a
// running qlweb (QL_URL) whose node holds the test's samples. Picks two points, checks that the
// drawn series are what the API answers, zooms by dragging and checks the new request, follows
// live samples written through the API (QL_TOKEN), saves a screenshot (QL_SCREENSHOT) and
// probes a few of its pixels. Exit status 0 when every check holds; each failure is printed.
"use strict";

const fs = require("fs");
const os = require("os");
const path = require("path");
const { execFileSync } = require("child_process");
const puppeteer = require("puppeteer-core");

const url = process.env.QL_URL;
const token = process.env.QL_TOKEN;
const shot = process.env.QL_SCREENSHOT || path.join(os.tmpdir(), "qlweb-page.png");
const [pointA, pointB] = (process.env.QL_POINTS || "Ferolt_14_0117,Ferolt_14_0502").split(",");
const TIMEOUT = 15000;

let failures = 0;
function check(ok, what) {
  if (!ok) {
    failures++;
    console.error("FAILED: " + what);
  } else {
    console.log("ok: " + what);
  }
}

// Debian's chromium from PATH, or the one QL_CHROMIUM names.
function findBrowser() {
  if (process.env.QL_CHROMIUM) return process.env.QL_CHROMIUM;
  for (const name of ["chromium", "chromium-headless-shell", "chromium-browser"]) {
    try {
      return execFileSync("sh", ["-c", `command -v ${name}`]).toString().trim();
    } catch (e) { /* next */ }
  }
  throw new Error("no chromium on PATH: install Debian's chromium (scripts/deps.sh)");
}

async function api(p) {
  const res = await fetch(url + p);
  return res.json();
}

// The canvas pixel at (x, y) and whether any pixel within r of it has the colour.
async function nearColour(page, x, y, r, rgb) {
  return page.evaluate((x, y, r, rgb) => {
    const canvas = document.querySelector("#chart canvas");
    const ctx = canvas.getContext("2d");
    const img = ctx.getImageData(Math.round(x) - r, Math.round(y) - r, 2 * r + 1, 2 * r + 1).data;
    for (let i = 0; i < img.length; i += 4) {
      if (Math.abs(img[i] - rgb[0]) < 40 && Math.abs(img[i + 1] - rgb[1]) < 40 &&
          Math.abs(img[i + 2] - rgb[2]) < 40 && img[i + 3] > 100) return true;
    }
    return false;
  }, x, y, r, rgb);
}

async function main() {
  if (!url) throw new Error("QL_URL names the qlweb to test");
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), "qlweb-chromium-"));
  const args = ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", `--user-data-dir=${userDataDir}`,
                "--window-size=1280,800", "--disable-dev-shm-usage"];
  // The sandbox needs a user namespace that root in a container does not get.
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  const browser = await puppeteer.launch({ executablePath: findBrowser(), headless: false, args,
                                           defaultViewport: { width: 1280, height: 800 } });
  try {
    // The page says why it has no points when the list cannot be had.
    const down = await browser.newPage();
    await down.setRequestInterception(true);
    down.on("request", (r) => r.url().endsWith("/api/v1/points")
      ? r.respond({ status: 503, contentType: "application/json",
                    body: JSON.stringify({ error: "the historian is not running" }) })
      : r.continue());
    await down.goto(url + "/", { waitUntil: "load", timeout: TIMEOUT });
    await down.waitForFunction(() => document.querySelector("#status").textContent !== "",
                               { timeout: TIMEOUT });
    const said = await down.$eval("#status", (e) => e.textContent);
    check(said === "cannot list the points: the historian is not running",
          `a failed point list is shown ("${said}")`);
    await down.close();

    // A stream ended by a restart of the queue server is followed again by itself.
    const restart = await browser.newPage();
    await restart.setRequestInterception(true);
    let ended = false;
    restart.on("request", (r) => {
      if (r.url().includes("/api/v1/live?") && !ended) {
        ended = true;
        return r.respond({ status: 200, contentType: "text/event-stream",
                           body: "event: end\ndata: " + JSON.stringify({ reason:
                             "the queue server restarted: the samples of its outage are lost; " +
                             "open the stream again" }) + "\n\n" });
      }
      return r.continue();
    });
    await restart.goto(url + "/", { waitUntil: "load", timeout: TIMEOUT });
    await restart.waitForFunction(() => document.querySelectorAll("#points li").length >= 2,
                                  { timeout: TIMEOUT });
    await restart.click(`#points input[value="${pointA}"]`);
    await restart.click("#live");
    await restart.waitForFunction(() => window.qlweb.live && window.qlweb.live.readyState === 1 &&
                                        window.qlweb.requests.filter((u) => u.startsWith("/api/v1/live")).length === 2,
                                  { timeout: TIMEOUT });
    check(ended && await restart.$eval("#live", (e) => e.checked),
          "a stream the queue server's restart ended is followed again");
    await restart.close();

    const page = await browser.newPage();
    page.on("pageerror", (e) => check(false, "page error: " + e.message));
    await page.goto(url + "/", { waitUntil: "load", timeout: TIMEOUT });
    await page.waitForFunction(() => document.querySelectorAll("#points li").length >= 2,
                               { timeout: TIMEOUT });
    check(true, "the page lists the points");

    // Search narrows the list; picking two points draws two pens.
    await page.type("#search", "pump");
    const shown = await page.$$eval("#points li", (l) => l.length);
    check(shown === 1, `search "pump" finds the point by its description (${shown})`);
    await page.click(`#points input[value="${pointA}"]`);
    await page.$eval("#search", (e) => { e.value = ""; e.dispatchEvent(new Event("input")); });
    await page.click(`#points input[value="${pointB}"]`);
    await page.waitForFunction(() => {
      const u = window.qlweb.chart;
      return u && u.series.length === 3 && u.data.length === 3 && u.data[0].length > 0 &&
             window.qlweb.requests.filter((r) => r.startsWith("/api/v1/plot")).length >= 3;
    }, { timeout: TIMEOUT });

    // The drawn series are the API's answers to the requests the page made.
    const drawn = await page.evaluate(() => {
      const s = window.qlweb;
      const plots = s.requests.filter((r) => r.startsWith("/api/v1/plot"));
      return { data: s.chart.data.map((c) => Array.from(c)), last: plots.slice(-2),
               width: s.chart.bbox.width, selected: s.selected };
    });
    check(drawn.selected.join() === [pointA, pointB].join(), "the two points are the pens");
    const axes = await page.evaluate(() => window.qlweb.chart.axes.map((a) => a.label || ""));
    check(axes.length === 3 && axes.includes("bar") && axes.includes("degC"),
          `one axis per unit (${JSON.stringify(axes)})`);
    for (let k = 0; k < 2; k++) {
      const answer = await api(drawn.last[k]);
      const same = JSON.stringify(answer.values) === JSON.stringify(drawn.data[k + 1]);
      check(same, `pen ${k + 1} draws exactly what ${drawn.last[k]} answers`);
      check(answer.values.some((v) => v !== null), `pen ${k + 1} has values`);
      check(new URL(url + drawn.last[k]).searchParams.get("width") > 100,
            "the page asks for about one column per pixel");
    }

    // A drag across the middle of the chart zooms: the next request is for the dragged range.
    const over = await page.$("#chart .u-over");
    const box = await over.boundingBox();
    const before = await page.evaluate(() => [window.qlweb.from, window.qlweb.to]);
    const x1 = box.x + box.width * 0.25, x2 = box.x + box.width * 0.75, y = box.y + box.height / 2;
    await page.mouse.move(x1, y);
    await page.mouse.down();
    await page.mouse.move((x1 + x2) / 2, y, { steps: 5 });
    await page.mouse.move(x2, y, { steps: 5 });
    await page.mouse.up();
    await page.waitForFunction((n) => window.qlweb.requests.length > n && window.qlweb.to - window.qlweb.from <
                               (window.qlweb.span * 1.01), { timeout: TIMEOUT }, 0);
    await page.waitForFunction(() => {
      const u = window.qlweb.chart;
      return u && u.scales.x.min === window.qlweb.from && u.scales.x.max === window.qlweb.to;
    }, { timeout: TIMEOUT });
    const zoomed = await page.evaluate(() => {
      const s = window.qlweb;
      return { from: s.from, to: s.to, last: s.requests.filter((r) => r.startsWith("/api/v1/plot")).slice(-2),
               data: s.chart.data.map((c) => Array.from(c)) };
    });
    const span = before[1] - before[0];
    check(Math.abs((zoomed.to - zoomed.from) - span / 2) < span * 0.05,
          `the zoom shows half the range (${(zoomed.to - zoomed.from).toFixed(1)} of ${span.toFixed(1)} s)`);
    const q = new URL(url + zoomed.last[0]).searchParams;
    check(Math.abs(Number(q.get("from")) - zoomed.from) < 1e-3 &&
          Math.abs(Number(q.get("to")) - zoomed.to) < 1e-3,
          "the zoom asked for the dragged range at the chart's width");
    const zoomAnswer = await api(zoomed.last[0]);
    check(JSON.stringify(zoomAnswer.values) === JSON.stringify(zoomed.data[1]),
          "the zoomed pen draws what the new request answers");

    // Live: a sample written now shows up in the chart.
    await page.click("#live");
    await page.waitForFunction(() => window.qlweb.live && window.qlweb.live.readyState === 1,
                               { timeout: TIMEOUT });
    const liveValue = 33.25;
    for (let i = 0; i < 3; i++) {
      const t = Date.now() / 1000;
      const res = await fetch(`${url}/api/v1/points/${pointA}/value?v=${liveValue + i}&t=${t}`,
                              { method: "POST", headers: { Authorization: "Bearer " + token } });
      check(res.status === 200, `live sample ${i} written (${res.status})`);
    }
    await page.waitForFunction((v) => window.qlweb.chart.data[1].includes(v + 2),
                               { timeout: TIMEOUT }, liveValue);
    const live = await page.evaluate((v) => {
      const d = window.qlweb.chart.data[1];
      return [d.indexOf(v), d.indexOf(v + 1), d.indexOf(v + 2)];
    }, liveValue);
    check(live[0] >= 0 && live[0] < live[1] && live[1] < live[2], "live samples follow in order");

    // Probe the picture where the data says: pen 1's colour on its ramp at 10, none inside
    // the gap of the ramp at the height the ramp had there.
    const probe = await page.evaluate(() => {
      const s = window.qlweb;
      const u = s.chart;
      const d = u.data;
      const sk = u.series[1].scale;
      let on = -1, gap = -1;
      for (let i = 0; i < d[1].length; i++) if (d[1][i] !== null && d[1][i] >= 10) { on = i; break; }
      // The middle of the first run of nulls that has values on both sides, after `on`.
      for (let i = on; i > 0 && i < d[1].length; i++) {
        if (d[1][i] === null && d[1][i - 1] !== null) {
          let j = i;
          while (j < d[1].length && d[1][j] === null) j++;
          if (j < d[1].length) gap = { i: Math.floor((i + j) / 2), v: (d[1][i - 1] + d[1][j]) / 2 };
          break;
        }
      }
      const pos = (k, v) => [u.valToPos(d[0][k], "x", true), u.valToPos(v, sk, true)];
      return { on: on >= 0 ? pos(on, d[1][on]) : null, gap: gap ? pos(gap.i, gap.v) : null,
               colour: s.colours[0] };
    });
    await page.screenshot({ path: shot });
    console.log("screenshot: " + shot);
    const hex = (h) => [parseInt(h.slice(1, 3), 16), parseInt(h.slice(3, 5), 16),
                        parseInt(h.slice(5, 7), 16)];
    check(probe.on !== null && probe.gap !== null, "pen 1 has a ramp and a gap");
    if (probe.on && probe.gap) {
      check(await nearColour(page, probe.on[0], probe.on[1], 3, hex(probe.colour)),
            `pen 1's colour on its ramp at 10 (${probe.on.map(Math.round)})`);
      check(!(await nearColour(page, probe.gap[0], probe.gap[1], 2, hex(probe.colour))),
            `no pen 1 colour inside its gap (${probe.gap.map(Math.round)})`);
    }
  } finally {
    await browser.close();
    fs.rmSync(userDataDir, { recursive: true, force: true });
  }
}

main().then(() => {
  if (failures) console.error(`${failures} check(s) failed`);
  process.exit(failures ? 1 : 0);
}, (e) => {
  console.error("FAILED: " + (e && e.stack ? e.stack : e));
  process.exit(1);
});
