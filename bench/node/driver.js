// One row of bench/compare for a Node.js peer: busboy, @fastify/busboy or
// cookie on a body that compare_driver --write made, fed from memory (busboy
// in pieces of 64 KiB, as a server hands them over).  The result is checked
// once against the body's digest, then the parse is timed over repeated runs,
// each run's count (and each file's hash, on the hash rows) checked again.
// Prints the same line of JSON as compare_driver.
//
//   node driver.js PARSER WORKLOAD BODY_FILE META_FILE [--files DIR] [--hash crc32c|sha256]
//
// META_FILE is what compare_driver --write printed: the content type, the
// digest, the block of the buffered file writer and each file's hashes.
// --files writes each file to a new file in DIR through that writer, as
// tolva's file path and compare_driver's peers do; --hash has the hook hash
// every file as it comes (SHA-256 from Node's crypto, CRC-32C from
// @node-rs/crc32, which uses the processor's instructions).
'use strict';

const crypto = require('crypto');
const fs = require('fs');
const path = require('path');

const [parser, workload, bodyFile, metaFile, ...options] = process.argv.slice(2);
let dir = '';
let hash = '';
for (let i = 0; i < options.length; i += 2) {
  if (options[i] === '--files' && i + 1 < options.length) dir = options[i + 1];
  else if (options[i] === '--hash' && ['crc32c', 'sha256'].includes(options[i + 1])) hash = options[i + 1];
  else throw new Error(`unknown option ${options[i]}`);
}
const meta = JSON.parse(fs.readFileSync(metaFile, 'utf8'));
const contentType = meta.content_type;
const expected = meta.digest;
const minSeconds = Number(process.env.COMPARE_MIN_SECONDS || 0.5);
const body = fs.readFileSync(bodyFile);
const kPiece = 65536;

// One file's hash as its pieces come.
class Running {
  constructor(kind) {
    this.kind = kind;
    if (kind === 'sha256') this.sha = crypto.createHash('sha256');
    if (kind === 'crc32c') {
      this.crc32c = require('@node-rs/crc32').crc32c;
      this.crc = 0;
    }
  }
  update(chunk) {
    if (this.sha) this.sha.update(chunk);
    else this.crc = this.crc32c(chunk, this.crc);
  }
  digest() {
    return this.sha ? this.sha.digest('hex') : (this.crc >>> 0).toString(16).padStart(8, '0');
  }
}

// A file written in whole blocks of meta.file_block bytes, as tolva writes
// its temporary files, whatever the size of the pieces a parser hands over.
class BlockWriter {
  constructor(file) {
    this.fd = fs.openSync(file, 'wx');
    this.block = Buffer.allocUnsafe(meta.file_block);
    this.used = 0;
  }
  write(chunk) {
    for (let at = 0; at < chunk.length; ) {
      const n = chunk.copy(this.block, this.used, at);
      this.used += n;
      at += n;
      if (this.used === this.block.length) this.flush();
    }
  }
  flush() {
    for (let at = 0; at < this.used; ) at += fs.writeSync(this.fd, this.block, at, this.used - at);
    this.used = 0;
  }
  close() {
    this.flush();
    fs.closeSync(this.fd);
  }
}

// The digest of bench/workloads.h: FNV-1a over 64 bits in two streams, the
// fields and the files, combined as fields * 31 + files.
class Stream {
  constructor() {
    this.hi = 0xcbf29ce4;
    this.lo = 0x84222325;
  }
  byte(b) {
    const lo = (this.lo ^ b) >>> 0;
    // (hi:lo) * 0x100000001b3 mod 2^64
    const p = lo * 0x1b3;
    const plo = p >>> 0;
    const carry = Math.floor(p / 4294967296);
    this.hi = (Math.imul(this.hi, 0x1b3) + carry + (lo << 8)) >>> 0;
    this.lo = plo;
  }
  bytes(buf) {
    for (let i = 0; i < buf.length; ++i) this.byte(buf[i]);
  }
  separator() {
    // h = (h ^ 0x1ff) * prime: 0x1ff reaches past the low byte.
    const lo = (this.lo ^ 0x1ff) >>> 0;
    const p = lo * 0x1b3;
    const carry = Math.floor(p / 4294967296);
    this.hi = (Math.imul(this.hi, 0x1b3) + carry + (lo << 8)) >>> 0;
    this.lo = p >>> 0;
  }
  text(s) {
    this.bytes(Buffer.from(s, 'latin1'));
    this.separator();
  }
  value() {
    return (BigInt(this.hi) << 32n) | BigInt(this.lo);
  }
}

class Sink {
  constructor(mode) {
    this.mode = mode; // 'digest', 'count' or 'files'
    this.fields = new Stream();
    this.files = new Stream();
    this.items = 0;
    this.ends = [];
    this.paths = [];
    this.pending = [];
    this.hashes = [];
    this.failed = '';
  }
  field(name, value) {
    ++this.items;
    if (this.mode === 'digest') {
      this.fields.text(name);
      this.fields.text(value);
    }
  }
  // A file part's stream: digested, counted, or written to a new file; on
  // the hash rows hashed as well.
  file(name, filename, stream) {
    ++this.items;
    if (hash) {
      const running = new Running(hash);
      const index = this.hashes.length;
      this.hashes.push('');
      stream.on('data', (chunk) => running.update(chunk));
      this.ends.push(new Promise((resolve) => stream.on('end', resolve)).then(() => {
        this.hashes[index] = running.digest();
      }));
    }
    if (this.mode === 'digest') {
      // A stream's end may come after the next part began: each file keeps
      // its chunks, digested in order at the finish.
      const file = { name, filename, chunks: [] };
      this.pending.push(file);
      stream.on('data', (chunk) => file.chunks.push(Buffer.from(chunk)));
    } else if (this.mode === 'files') {
      const file = path.join(dir, `node${this.items}`);
      const out = new BlockWriter(file);
      this.paths.push(file);
      stream.on('data', (chunk) => out.write(chunk));
      this.ends.push(new Promise((resolve) => stream.on('end', resolve)).then(() => out.close()));
    } else {
      let sum = 0;
      stream.on('data', (chunk) => {
        sum += chunk[0] + chunk[chunk.length - 1];
      });
    }
  }
  async finish() {
    await new Promise((resolve) => setImmediate(resolve));
    for (const file of this.pending) {
      this.files.text(file.name);
      this.files.text(file.filename);
      for (const chunk of file.chunks) this.files.bytes(chunk);
      this.files.separator();
    }
    this.pending = [];
    await Promise.all(this.ends);
    for (const file of this.paths) fs.unlinkSync(file);
    if (hash && JSON.stringify(this.hashes) !== JSON.stringify(meta[hash])) {
      this.failed = "a file's hash differs from the body's";
    }
  }
  digest() {
    return (this.fields.value() * 31n + this.files.value()) & 0xffffffffffffffffn;
  }
}

function feed(parser, done) {
  for (let at = 0; at < body.length; at += kPiece) parser.write(body.subarray(at, at + kPiece));
  parser.end();
  return done;
}

async function runBusboy(mode) {
  const sink = new Sink(mode);
  const busboy = require('busboy');
  const bb = busboy({
    headers: { 'content-type': contentType },
    limits: { fieldSize: 1 << 30, fields: Infinity, files: Infinity, parts: Infinity },
    // Names and values as Latin-1: one character per byte, as the digest
    // of bench/workloads.h reads them.
    defCharset: 'latin1',
    defParamCharset: 'latin1',
  });
  bb.on('file', (name, stream, info) => sink.file(name, info.filename, stream));
  bb.on('field', (name, value) => sink.field(name, value));
  await feed(bb, new Promise((resolve, reject) => bb.on('close', resolve).on('error', reject)));
  await sink.finish();
  return sink;
}

async function runFastifyBusboy(mode) {
  const sink = new Sink(mode);
  const Busboy = require('@fastify/busboy');
  const bb = new Busboy({
    headers: { 'content-type': contentType },
    limits: { fieldSize: 1 << 30, fields: Infinity, files: Infinity, parts: Infinity },
    defCharset: 'latin1',
  });
  bb.on('file', (name, stream, filename) => sink.file(name, filename, stream));
  bb.on('field', (name, value) => sink.field(name, value));
  await feed(bb, new Promise((resolve, reject) => bb.on('finish', resolve).on('error', reject)));
  await sink.finish();
  return sink;
}

async function runCookie(mode) {
  const sink = new Sink(mode);
  const cookies = require('cookie').parse(body.toString('latin1'));
  for (const [name, value] of Object.entries(cookies)) sink.field(name, value);
  return sink;
}

function peakKiB() {
  const status = fs.readFileSync('/proc/self/status', 'utf8');
  const hwm = /VmHWM:\s+(\d+)/.exec(status);
  return hwm ? Number(hwm[1]) : 0;
}

function rssKiB() {
  const status = fs.readFileSync('/proc/self/status', 'utf8');
  const rss = /VmRSS:\s+(\d+)/.exec(status);
  return rss ? Number(rss[1]) : 0;
}

async function main() {
  const run = { busboy: runBusboy, '@fastify/busboy': runFastifyBusboy, cookie: runCookie }[parser];
  if (!run) throw new Error(`unknown parser ${parser}`);
  const out = { ok: false, mbps: 0, peak_mib: 0, runs: 0, note: '' };
  const checked = await run('digest');
  if (checked.digest() !== BigInt(expected) || checked.failed) {
    out.note = checked.failed || `the result differs from the body (${checked.items} items)`;
    return out;
  }
  const mode = dir ? 'files' : 'count';
  if (global.gc) global.gc();
  try {
    fs.writeFileSync('/proc/self/clear_refs', '5');
  } catch (e) {
    // without it the peak counts from the start of the process
  }
  const baseline = rssKiB();
  const first = await run(mode);
  out.peak_mib = Math.max(0, peakKiB() - baseline) / 1024;
  if (first.items !== checked.items || first.failed) {
    out.note = first.failed || 'a timed run gave another result';
    return out;
  }
  const start = process.hrtime.bigint();
  let elapsed = 0;
  while (out.runs < 3 || elapsed < minSeconds) {
    const timed = await run(mode);
    if (timed.items !== checked.items || timed.failed) {
      out.note = timed.failed || 'a timed run gave another result';
      return out;
    }
    ++out.runs;
    elapsed = Number(process.hrtime.bigint() - start) / 1e9;
  }
  out.mbps = (body.length * out.runs) / elapsed / 1e6;
  out.bytes = body.length;
  out.ok = true;
  return out;
}

main().then(
  (out) => {
    console.log(JSON.stringify(out));
    process.exit(out.ok ? 0 : 1);
  },
  (err) => {
    console.log(JSON.stringify({ ok: false, mbps: 0, peak_mib: 0, runs: 0, note: String(err.message || err) }));
    process.exit(1);
  },
);
