// The history search tool through the official MCP client: hidden while the
// user has not allowed it, then listed, validated and answered from the index.
// Usage: node search-history.mjs <bridge> <store-helper>
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtempSync, mkdirSync, readFileSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [bridge, helper] = process.argv.slice(2);
const root = mkdtempSync(join(tmpdir(), 'corvantile-search-'));
const dataHome = mkdtempSync(join(tmpdir(), 'corvantile-search-data-'));
const data = join(dataHome, 'Corvantile');
mkdirSync(data);
const fixture = JSON.parse(execFileSync(helper, ['workspace', root], { encoding: 'utf8' }));
const workspace = fixture.workspace;

function allow(value) {
  writeFileSync(join(data, 'native-preferences.json'), JSON.stringify({ assistantSearch: value, metricsEnabled: false }));
}

async function connect() {
  const transport = new StdioClientTransport({
    command: bridge,
    args: ['--customer-inbox-mcp', '--workspace', workspace],
    env: { XDG_DATA_HOME: dataHome },
    stderr: 'inherit',
  });
  const client = new Client({ name: 'corvantile-search-test', version: '1.0.0' });
  await client.connect(transport);
  return client;
}

async function call(client, args) {
  const result = await client.callTool({ name: 'search_history', arguments: args });
  assert.equal(result.content.length, 1);
  return { failed: result.isError, body: JSON.parse(result.content[0].text) };
}

try {
  // Off by default, and off when the switch says so.
  for (const setting of [undefined, false]) {
    if (setting !== undefined) {
      allow(setting);
    }
    const client = await connect();
    const { tools } = await client.listTools();
    assert.equal(tools.length, 10);
    assert.ok(!tools.some((tool) => tool.name === 'search_history'));
    const refused = await call(client, { query: '水槽' });
    assert.equal(refused.failed, true);
    assert.equal(refused.body.error, '工具不存在');
    await client.close();
  }

  allow(true);
  const client = await connect();
  const { tools } = await client.listTools();
  assert.equal(tools.length, 11);
  const listed = tools[10];
  assert.equal(listed.name, 'search_history');
  assert.deepEqual(listed.inputSchema.required, ['query']);
  assert.equal(listed.inputSchema.properties.query.maxLength, 200);
  assert.equal(listed.inputSchema.properties.limit.maximum, 50);

  // No index yet.
  const missing = await call(client, { query: '水槽的报价' });
  assert.equal(missing.failed, true);
  assert.equal(missing.body.error, '搜索索引尚未建立');

  execFileSync(helper, ['index', data, workspace]);
  const found = await call(client, { query: '水槽的报价' });
  assert.equal(found.failed, false, JSON.stringify(found.body));
  assert.equal(found.body.workspace, workspace);
  assert.equal(found.body.hits.length, 1);
  const hit = found.body.hits[0];
  assert.equal(hit.kind, '动态');
  assert.equal(hit.noteId, fixture.noteId);
  assert.match(hit.date, /^\d{4}-\d\d-\d\dT/);
  const range = hit.matches[0];
  assert.equal(hit.excerpt.substr(range.offset, range.length), '水槽的报价');

  // The customer's own file, split at headings; limit keeps to its bound.
  const acme = await call(client, { query: '德国汉堡', limit: 1 });
  assert.equal(acme.body.hits.length, 1);
  assert.equal(acme.body.hits[0].kind, '客户档案');
  assert.equal(acme.body.hits[0].customer, 'Acme Trading');
  assert.equal(acme.body.hits[0].customerId, fixture.customerId);

  // Two characters find the log's text; the hit names its file's kind and line,
  // and every word of a query counts.
  const log = await call(client, { query: '首次' });
  assert.equal(log.failed, false, JSON.stringify(log.body));
  assert.equal(log.body.hits.length, 1);
  assert.equal(log.body.hits[0].kind, '开发日志');
  assert.equal(log.body.hits[0].path, '客户/Acme Trading/01-开发日志.md');
  assert.equal(log.body.hits[0].line, 2);
  assert.equal((await call(client, { query: '首次 27' })).body.hits.length, 0);

  // Validated like every other tool, before the index is touched.
  const refusals = [
    [{}, '参数缺少字段或包含未支持字段'],
    [{ query: '水槽', extra: 1 }, '参数缺少字段或包含未支持字段'],
    [{ query: '' }, '参数应为文本'],
    [{ query: 7 }, '参数应为文本'],
    [{ query: 'x'.repeat(201) }, '文本过长'],
    [{ query: '水槽', limit: 0 }, '参数limit应为1到50的整数'],
    [{ query: '水槽', limit: 51 }, '参数limit应为1到50的整数'],
    [{ query: '水槽', limit: 2.5 }, '参数limit应为1到50的整数'],
    [{ query: '水槽', limit: '5' }, '参数limit应为1到50的整数'],
    [{ query: 7, limit: 0 }, '参数应为文本'],
  ];
  for (const [args, message] of refusals) {
    const refused = await call(client, args);
    assert.equal(refused.failed, true, JSON.stringify(args));
    assert.equal(refused.body.error, message, JSON.stringify(args));
  }
  assert.equal((await call(client, { query: 'x'.repeat(200), limit: 50 })).failed, false);

  // Nothing of the index's own query language or messages comes through.
  for (const query of ['\u0000\u0000\u0000', '"', 'NEAR(水槽', '水槽*']) {
    const odd = await call(client, { query });
    assert.equal(odd.failed, false, JSON.stringify(odd.body));
  }

  // A damaged index is being built again; the next update of the program does it.
  const database = join(data, 'search-index', createHash('sha256').update(workspace).digest('hex').slice(0, 32) + '.sqlite3');
  const intact = readFileSync(database);
  writeFileSync(database, Buffer.concat([intact.subarray(0, 100), Buffer.alloc(intact.length - 100, 0x5a)]));
  const damaged = await call(client, { query: '水槽的报价' });
  assert.equal(damaged.failed, true);
  assert.equal(damaged.body.error, '搜索索引正在重建，请稍后重试');
  execFileSync(helper, ['index', data, workspace]);
  assert.equal((await call(client, { query: '水槽的报价' })).body.hits.length, 1);

  // Turned off while connected: the tool stops answering.
  allow(false);
  const off = await call(client, { query: '水槽的报价' });
  assert.equal(off.body.error, '工具不存在');
  await client.close();
  console.log('search-history: ok');
} finally {
  rmSync(root, { recursive: true, force: true });
  rmSync(dataHome, { recursive: true, force: true });
}
