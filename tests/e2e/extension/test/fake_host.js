#!/usr/bin/env node
// A scripted stand-in for the native-messaging host, for the extension's own browser test: Chromium
// starts it as "com.korvane.qv_nmh"; it relays every frame from the extension as one JSON line to
// the test's Unix socket (QV_FAKE_HOST_SOCKET) and every line from the test as a frame back.
"use strict";

const net = require("node:net");
const os = require("node:os");

// Chromium's frame length is in the machine's own byte order.
const littleEndian = os.endianness() === "LE";

const socketPath = process.env.QV_FAKE_HOST_SOCKET;
if (!socketPath) process.exit(1);

const socket = net.createConnection(socketPath);
let input = Buffer.alloc(0);
let lines = "";

socket.setEncoding("utf8");
socket.on("data", (chunk) => {
  lines += chunk;
  let end;
  while ((end = lines.indexOf("\n")) >= 0) {
    const line = lines.slice(0, end);
    lines = lines.slice(end + 1);
    if (line.length === 0) continue;
    const body = Buffer.from(line, "utf8");
    const header = Buffer.alloc(4);
    if (littleEndian) header.writeUInt32LE(body.length);
    else header.writeUInt32BE(body.length);
    process.stdout.write(Buffer.concat([header, body]));
  }
});
socket.on("error", () => process.exit(1));
socket.on("close", () => process.exit(0));

socket.write(JSON.stringify({ hostStarted: process.argv.slice(2) }) + "\n");

process.stdin.on("data", (chunk) => {
  input = Buffer.concat([input, chunk]);
  while (input.length >= 4) {
    const length = littleEndian ? input.readUInt32LE(0) : input.readUInt32BE(0);
    if (input.length < 4 + length) break;
    const text = input.subarray(4, 4 + length).toString("utf8");
    input = input.subarray(4 + length);
    socket.write(JSON.stringify({ frame: JSON.parse(text) }) + "\n");
  }
});
process.stdin.on("end", () => {
  socket.end(JSON.stringify({ hostEnded: true }) + "\n");
});
