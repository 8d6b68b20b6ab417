// The login file: one line per user, "NAME:scrypt:SALT:HASH" (salt and hash in base64, the
// hash scrypt's 64 bytes of the password with that salt). No password is built in and none is
// kept in clear; a file that others may read is refused.
"use strict";

const crypto = require("node:crypto");
const fs = require("node:fs");

const kHashBytes = 64;
const kSaltBytes = 16;
const kNamePattern = /^[A-Za-z0-9_.@-]{1,64}$/;

function hash(password, salt) {
  return crypto.scryptSync(password, salt, kHashBytes);
}

// Reads FILE; throws an Error that names the file and line when it cannot be used.
function loadUsers(file) {
  const st = fs.statSync(file);
  if (st.mode & 0o077) throw new Error(`${file}: others may read it; chmod 600 it`);
  const users = new Map();
  fs.readFileSync(file, "utf8")
    .split("\n")
    .forEach((line, i) => {
      if (line.trim() === "" || line.startsWith("#")) return;
      const f = line.split(":");
      if (f.length !== 4 || f[1] !== "scrypt" || !kNamePattern.test(f[0])) {
        throw new Error(`${file}:${i + 1}: not NAME:scrypt:SALT:HASH`);
      }
      const salt = Buffer.from(f[2], "base64");
      const h = Buffer.from(f[3], "base64");
      if (salt.length < 8 || h.length !== kHashBytes) {
        throw new Error(`${file}:${i + 1}: the salt or the hash has the wrong length`);
      }
      users.set(f[0], { salt, hash: h });
    });
  return users;
}

function checkUser(users, name, password) {
  const u = users.get(name);
  // An unknown name costs the same time as a wrong password.
  const salt = u ? u.salt : Buffer.alloc(kSaltBytes);
  const h = hash(String(password || ""), salt);
  return !!u && crypto.timingSafeEqual(h, u.hash);
}

// The line for NAME with PASSWORD, a fresh salt each time.
function userLine(name, password) {
  if (!kNamePattern.test(name)) throw new Error(`the user name ${JSON.stringify(name)} is not allowed`);
  if (!password) throw new Error("the password is empty");
  const salt = crypto.randomBytes(kSaltBytes);
  return `${name}:scrypt:${salt.toString("base64")}:${hash(password, salt).toString("base64")}`;
}

// Adds or replaces NAME in FILE (made with mode 600 when missing).
function setUser(file, name, password) {
  const line = userLine(name, password);
  let lines = [];
  if (fs.existsSync(file)) {
    lines = fs.readFileSync(file, "utf8").split("\n").filter((l) => l && !l.startsWith(`${name}:`));
  }
  lines.push(line);
  const tmp = `${file}.new`;
  fs.writeFileSync(tmp, lines.join("\n") + "\n", { mode: 0o600 });
  fs.renameSync(tmp, file);
}

module.exports = { loadUsers, checkUser, setUser, userLine };
