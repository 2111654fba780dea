// Field values travel between the module and the extension only obfuscated: AES-256-EAX with key
// and nonce derived by PBKDF2-HMAC-SHA-256 (1000 iterations, 48 bytes: key 32, nonce 16) from the
// shared password and a fresh 16-byte salt. The text is base64 of salt | tag | ciphertext, with
// "\r\n" after every 76 characters. The plaintext is the value's UTF-8 bytes and one zero byte.
//
// WebCrypto has no EAX and no ECB, so EAX is put together from AES-CTR (the keystream) and a CMAC
// computed with AES-CBC (a zero IV and the last full block of the CBC output).
//
// Loaded by the service worker with importScripts and by node's tests with require.
(function (root) {
  "use strict";

  // The module's default "FieldValuePassword"; an installation that sets its own gives the
  // extension the same value (qvTest.setFieldValuePassword keeps it in chrome.storage.local).
  const FIELD_VALUE_PASSWORD = "eyS09EZxhlrLnq10KMp%JA1QKZz3O@P6Y3!~xh=EBR=EbUUF-";

  const SALT_SIZE = 16;
  const TAG_SIZE = 16;
  const KEY_SIZE = 32;
  const NONCE_SIZE = 16;
  const ITERATIONS = 1000;
  const LINE_LENGTH = 76;
  const BLOCK = 16;

  const subtle = root.crypto.subtle;
  const encoder = new TextEncoder();

  function isPassword(text) {
    return typeof text === "string" && text.length === 49 && /^[\x20-\x7e]+$/.test(text);
  }

  async function deriveKey(password, salt) {
    const base = await subtle.importKey("raw", encoder.encode(password), "PBKDF2", false, ["deriveBits"]);
    const bits = new Uint8Array(
      await subtle.deriveBits({ name: "PBKDF2", salt, iterations: ITERATIONS, hash: "SHA-256" }, base,
                              (KEY_SIZE + NONCE_SIZE) * 8));
    const raw = bits.slice(0, KEY_SIZE);
    const nonce = bits.slice(KEY_SIZE);
    bits.fill(0);
    const ctr = await subtle.importKey("raw", raw, "AES-CTR", false, ["encrypt", "decrypt"]);
    const cbc = await subtle.importKey("raw", raw, "AES-CBC", false, ["encrypt"]);
    raw.fill(0);
    return { ctr, cbc, nonce };
  }

  // The CBC-MAC of whole blocks: the last block of the CBC output before WebCrypto's padding.
  async function cbcMac(cbc, data) {
    const out = new Uint8Array(await subtle.encrypt({ name: "AES-CBC", iv: new Uint8Array(BLOCK) }, cbc, data));
    return out.slice(data.length - BLOCK, data.length);
  }

  // Doubling in GF(2^128), the CMAC subkey step.
  function double(block) {
    const out = new Uint8Array(BLOCK);
    for (let i = 0; i < BLOCK; i++) out[i] = ((block[i] << 1) | (i + 1 < BLOCK ? block[i + 1] >> 7 : 0)) & 0xff;
    if (block[0] & 0x80) out[BLOCK - 1] ^= 0x87;
    return out;
  }

  async function cmacSubkeys(cbc) {
    const l = await cbcMac(cbc, new Uint8Array(BLOCK));
    const k1 = double(l);
    return { k1, k2: double(k1) };
  }

  // EAX's OMAC_t(M) = CMAC([t]_16 | M).
  async function omac(cbc, subkeys, t, message) {
    const length = BLOCK + message.length;
    const complete = length % BLOCK === 0;
    const padded = new Uint8Array(complete ? length : length + (BLOCK - (length % BLOCK)));
    padded[BLOCK - 1] = t;
    padded.set(message, BLOCK);
    if (!complete) padded[length] = 0x80;
    const key = complete ? subkeys.k1 : subkeys.k2;
    for (let i = 0; i < BLOCK; i++) padded[padded.length - BLOCK + i] ^= key[i];
    return cbcMac(cbc, padded);
  }

  async function ctr(key, counter, data, decrypt) {
    const params = { name: "AES-CTR", counter, length: 128 };
    const out = decrypt ? await subtle.decrypt(params, key, data) : await subtle.encrypt(params, key, data);
    return new Uint8Array(out);
  }

  async function eaxTagParts(key, subkeys, cipher) {
    const n = await omac(key.cbc, subkeys, 0, key.nonce);
    const h = await omac(key.cbc, subkeys, 1, new Uint8Array(0));
    const c = cipher ? await omac(key.cbc, subkeys, 2, cipher) : null;
    return { n, h, c };
  }

  function tagOf(n, h, c) {
    const tag = new Uint8Array(TAG_SIZE);
    for (let i = 0; i < TAG_SIZE; i++) tag[i] = n[i] ^ h[i] ^ c[i];
    return tag;
  }

  async function seal(password, salt, plain) {
    const key = await deriveKey(password, salt);
    const subkeys = await cmacSubkeys(key.cbc);
    const parts = await eaxTagParts(key, subkeys, null);
    const cipher = await ctr(key.ctr, parts.n, plain, false);
    const c = await omac(key.cbc, subkeys, 2, cipher);
    const blob = new Uint8Array(SALT_SIZE + TAG_SIZE + cipher.length);
    blob.set(salt, 0);
    blob.set(tagOf(parts.n, parts.h, c), SALT_SIZE);
    blob.set(cipher, SALT_SIZE + TAG_SIZE);
    return blob;
  }

  // The plaintext, or null when the tag does not match.
  async function open(password, blob) {
    const salt = blob.slice(0, SALT_SIZE);
    const tag = blob.slice(SALT_SIZE, SALT_SIZE + TAG_SIZE);
    const cipher = blob.slice(SALT_SIZE + TAG_SIZE);
    const key = await deriveKey(password, salt);
    const subkeys = await cmacSubkeys(key.cbc);
    const parts = await eaxTagParts(key, subkeys, cipher);
    const expected = tagOf(parts.n, parts.h, parts.c);
    let difference = 0;
    for (let i = 0; i < TAG_SIZE; i++) difference |= expected[i] ^ tag[i];
    if (difference !== 0) return null;
    return ctr(key.ctr, parts.n, cipher, true);
  }

  const ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

  function toBase64Lines(bytes) {
    let text = "";
    for (let i = 0; i < bytes.length; i += 3) {
      const a = bytes[i];
      const b = i + 1 < bytes.length ? bytes[i + 1] : 0;
      const c = i + 2 < bytes.length ? bytes[i + 2] : 0;
      text += ALPHABET[a >> 2] + ALPHABET[((a & 3) << 4) | (b >> 4)];
      text += i + 1 < bytes.length ? ALPHABET[((b & 15) << 2) | (c >> 6)] : "=";
      text += i + 2 < bytes.length ? ALPHABET[c & 63] : "=";
    }
    let lines = "";
    for (let i = 0; i < text.length; i += LINE_LENGTH) {
      const line = text.slice(i, i + LINE_LENGTH);
      lines += line;
      if (line.length === LINE_LENGTH) lines += "\r\n";
    }
    return lines;
  }

  // Characters outside the alphabet (line breaks) are skipped, as the module's decoder does;
  // null for text that is no base64.
  function fromBase64(text) {
    const clean = text.replace(/[^A-Za-z0-9+/=]/g, "");
    const body = clean.replace(/=+$/, "");
    if (body.includes("=") || clean.length - body.length > 2 || body.length % 4 === 1) return null;
    const out = new Uint8Array(Math.floor((body.length * 3) / 4));
    let bits = 0;
    let value = 0;
    let at = 0;
    for (const ch of body) {
      value = (value << 6) | ALPHABET.indexOf(ch);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        out[at++] = (value >> bits) & 0xff;
      }
    }
    return out;
  }

  function randomSalt() {
    const salt = new Uint8Array(SALT_SIZE);
    root.crypto.getRandomValues(salt);
    return salt;
  }

  // The obfuscated text of a non-empty value. `salt` is for tests only.
  async function obfuscate(value, password = FIELD_VALUE_PASSWORD, salt = randomSalt()) {
    if (typeof value !== "string" || value.length === 0) throw new Error("an empty value is not obfuscated");
    if (!isPassword(password)) throw new Error("the field-value password is not 49 printable characters");
    if (!(salt instanceof Uint8Array) || salt.length !== SALT_SIZE) throw new Error("the salt is not 16 bytes");
    const utf8 = encoder.encode(value);
    const plain = new Uint8Array(utf8.length + 1);
    plain.set(utf8);
    const blob = await seal(password, salt, plain);
    plain.fill(0);
    return toBase64Lines(blob);
  }

  // The value, or null when the text is not an obfuscated value under this password.
  async function deobfuscate(text, password = FIELD_VALUE_PASSWORD) {
    if (typeof text !== "string" || !isPassword(password)) return null;
    const blob = fromBase64(text);
    if (blob === null || blob.length <= SALT_SIZE + TAG_SIZE) return null;
    const plain = await open(password, blob);
    if (plain === null) return null;
    const zero = plain.indexOf(0);
    const bytes = zero >= 0 ? plain.slice(0, zero) : plain;
    plain.fill(0);
    if (bytes.length === 0) return null;
    try {
      return new TextDecoder("utf-8", { fatal: true }).decode(bytes);
    } catch (error) {
      return null;
    }
  }

  const api = { FIELD_VALUE_PASSWORD, isPassword, obfuscate, deobfuscate };
  root.qvObfuscation = api;
  if (typeof module !== "undefined" && module.exports) module.exports = api;
})(globalThis);
