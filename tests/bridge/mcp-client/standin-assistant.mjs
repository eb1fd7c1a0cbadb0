// Plays WorkBuddy end to end: HOME is a fresh folder, the application side
// configures the connection, and this script reads ~/.workbuddy/mcp.json, starts
// `command` directly (no shell) with exactly `args` and the `env` entry added,
// initialises and calls a tool through the official MCP client.
// Usage: node standin-assistant.mjs <bridge> <store-helper>
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, writeFileSync, copyFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [bridge, helper] = process.argv.slice(2);
const root = mkdtempSync(join(tmpdir(), 'corvantile-standin-'));
const home = join(root, 'home');
const data = join(root, 'data');
const env = { ...process.env, HOME: home };
const run = (...args) => execFileSync(helper, args, { encoding: 'utf8', env }).trim();

// Builds with debug information exceed the size the connection accepts for a
// bridge program; hand it the program without it, as a release build is.
const program = join(root, 'CorvantileBridge');
copyFileSync(bridge, program);
if (statSync(program).size > 20971519) {
  const stripped = spawnSync('objcopy', ['--strip-debug', bridge, program]);
  assert.equal(stripped.status, 0, 'objcopy --strip-debug');
}
if (statSync(program).size > 20971519) {
  // Sanitizer builds stay too large even without debug information.
  console.log('skipped: this build of the bridge is larger than a connection accepts');
  rmSync(root, { recursive: true, force: true });
  process.exit(77);
}

const fixture = JSON.parse(run('workspace', join(root, 'workspace')));
const workspace = fixture.workspace;
const connectionId = run('configure', data, workspace, program);
const responded = () => run('responded', data, workspace) === 'true';
let passed = 0;

const config = JSON.parse(readFileSync(join(home, '.workbuddy/mcp.json'), 'utf8'));
const entry = config.mcpServers['corvantile-customer-inbox'];
assert.equal(entry.type, 'stdio');
assert.deepEqual(entry.args, ['--customer-inbox-mcp', '--workspace', workspace]);
assert.deepEqual(entry.env, { CORVANTILE_CONNECTION_ID: connectionId });
assert.equal(entry.timeout, 60000);
assert.equal(responded(), false, 'nothing connected yet');
passed += 1;

const transport = new StdioClientTransport({ command: entry.command, args: entry.args, env: entry.env, stderr: 'inherit' });
const client = new Client({ name: 'standin-workbuddy', version: '1.0.0' });
await client.connect(transport);
const result = await client.callTool({ name: 'list_pending_notes', arguments: {} });
assert.equal(result.isError, false);
const listing = JSON.parse(result.content[0].text);
assert.equal(listing.workspace, workspace);
assert.deepEqual(listing.notes.map(n => n.noteId), [fixture.noteId]);
assert.equal(responded(), true, 'connected while the client is open');
passed += 1;

await client.close();
for (let i = 0; i < 100 && responded(); i += 1) {
  await new Promise(resolve => setTimeout(resolve, 50));
}
assert.equal(responded(), false, 'not connected after the client closed');
passed += 1;

// A presence record that still says connected, left by a process that is gone.
const presencePath = join(workspace, '.corvantile/customer-inbox/assistant-presence.json');
const presence = JSON.parse(readFileSync(presencePath, 'utf8'));
const gone = spawnSync('true');
writeFileSync(presencePath, JSON.stringify({ ...presence, Connected: true, Pid: gone.pid }));
assert.equal(responded(), false, 'the presence names an exited process');
writeFileSync(presencePath, JSON.stringify({ ...presence, Connected: true, Pid: process.pid }));
assert.equal(responded(), true, 'the same record with a live process');
passed += 1;

// Configuring again for the same workspace keeps the id and writes nothing.
const before = readFileSync(join(home, '.workbuddy/mcp.json'), 'utf8');
assert.equal(run('configure', data, workspace, program), connectionId);
assert.equal(readFileSync(join(home, '.workbuddy/mcp.json'), 'utf8'), before);
passed += 1;

rmSync(root, { recursive: true, force: true });
console.log(`${passed} passed, 0 failed`);
