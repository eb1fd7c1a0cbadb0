// A workspace past the listing limit, as the official MCP client sees it:
// before settling the pending notes cannot be listed; after settling they can,
// and a settled note is still read by its identifier. Then one under the
// limit, listed in a loop while it settles: every listing whole.
// Usage: node settled-workspace.mjs <bridge> <store-helper> [--without-archive]
// With --without-archive the bridge is a version that knows no archive: the
// tidied workspace still works for it, it just does not find settled notes.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { randomBytes } from 'node:crypto';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [bridge, helper, mode] = process.argv.slice(2);
const withoutArchive = mode === '--without-archive';
const root = mkdtempSync(join(tmpdir(), 'corvantile-settled-'));
const fixture = JSON.parse(execFileSync(helper, ['crowded', root, '3500'], { encoding: 'utf8' }));
assert.equal(fixture.pending.length, 10);

async function connect(workspace = fixture.workspace) {
  const transport = new StdioClientTransport({
    command: bridge,
    args: ['--customer-inbox-mcp', '--workspace', workspace],
    env: { CORVANTILE_CONNECTION_ID: randomBytes(16).toString('hex') },
    stderr: 'inherit',
  });
  const client = new Client({ name: 'corvantile-settled-test', version: '1.0.0' });
  await client.connect(transport);
  return client;
}

async function tool(client, name, args, failing) {
  const result = await client.callTool({ name, arguments: args });
  assert.equal(result.content.length, 1);
  const body = JSON.parse(result.content[0].text);
  assert.equal(result.isError, failing, `${name}: ${result.content[0].text}`);
  return body;
}

let client = await connect();
const refused = await tool(client, 'list_pending_notes', {}, true);
assert.equal(refused.error, '记录较多，请先整理工作区');
await client.close();

const summary = execFileSync(helper, ['settle', fixture.workspace], { encoding: 'utf8' }).trim();
assert.match(summary, /^已整理 3490 条记录到 2025 年归档$/);

client = await connect();
const listing = await tool(client, 'list_pending_notes', {}, false);
assert.deepEqual(listing.notes.map(n => n.noteId).sort(), [...fixture.pending].sort());
const settled = await tool(client, 'read_note_status', { noteId: fixture.settled }, withoutArchive);
if (!withoutArchive) {
  assert.ok(['rejected', 'undone'].includes(settled.status), JSON.stringify(settled));
  assert.equal(settled.noteId, fixture.settled);
}
await client.close();
rmSync(root, { recursive: true, force: true });

// Settling in the background (another process, as the program runs it) while
// the assistant lists: no listing fails or misses a pending note, and a note
// that is moving is still read by its identifier.
const busyRoot = mkdtempSync(join(tmpdir(), 'corvantile-settling-'));
const busy = JSON.parse(execFileSync(helper, ['crowded', busyRoot, '2800'], { encoding: 'utf8' }));
client = await connect(busy.workspace);
const settling = spawn(helper, ['settle', busy.workspace], { stdio: ['ignore', 'pipe', 'inherit'] });
let settledText = '';
settling.stdout.on('data', (chunk) => { settledText += chunk; });
const finished = new Promise((resolve) => settling.on('exit', resolve));
let running = true;
finished.then(() => { running = false; });
let listings = 0;
const failures = [];
while (running || listings === 0) {
  for (const [name, args] of [['list_pending_notes', {}], ['read_note_status', { noteId: busy.settled }], ['list_decision_requests', {}]]) {
    const result = await client.callTool({ name, arguments: args });
    if (result.isError) {
      failures.push(`${name}: ${result.content[0].text}`);
    } else if (name === 'list_pending_notes') {
      const ids = JSON.parse(result.content[0].text).notes.map(n => n.noteId).sort();
      if (JSON.stringify(ids) !== JSON.stringify([...busy.pending].sort())) {
        failures.push(`list_pending_notes listed ${ids.length}`);
      }
    }
  }
  ++listings;
}
assert.equal(await finished, 0);
assert.match(settledText.trim(), /^已整理 2792 条记录到 2025 年归档$/);
await client.close();
assert.deepEqual(failures, [], `${failures.length} of ${listings} rounds failed`);
rmSync(busyRoot, { recursive: true, force: true });
console.log(`settled workspace: ok (${listings} listing rounds while settling)`);
