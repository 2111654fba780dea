// The extension's obfuscation as a peer process for the module's tests:
//   node obfuscation_peer.js <requests.json> <answers.json>
// requests.json: {"password": optional, "requests": [{"op": "obfuscate", "text", "salt": optional
// 32 hex digits} | {"op": "deobfuscate", "text"}]}; answers.json: the texts, null for a refusal.
"use strict";

const fs = require("node:fs");
const path = require("node:path");
const { FIELD_VALUE_PASSWORD, obfuscate, deobfuscate } = require(path.join(__dirname, "..", "obfuscation.js"));

async function main() {
  const [input, output] = process.argv.slice(2);
  const { password = FIELD_VALUE_PASSWORD, requests } = JSON.parse(fs.readFileSync(input, "utf8"));
  const answers = [];
  for (const request of requests) {
    if (request.op === "obfuscate") {
      const salt = request.salt ? Uint8Array.from(Buffer.from(request.salt, "hex")) : undefined;
      answers.push(await obfuscate(request.text, password, salt));
    } else {
      answers.push(await deobfuscate(request.text, password));
    }
  }
  fs.writeFileSync(output, JSON.stringify(answers));
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
