// Drives the built bridge with the official MCP client, which checks every reply
// against the protocol's schemas, through the whole assistant flow on a fixture
// workspace. Usage: node assistant-flow.mjs <bridge> <store-helper>
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, writeFileSync, existsSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { randomBytes } from 'node:crypto';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [bridge, helper] = process.argv.slice(2);
const connectionId = randomBytes(16).toString('hex');
const root = mkdtempSync(join(tmpdir(), 'corvantile-flow-'));
const fixture = JSON.parse(execFileSync(helper, ['workspace', root], { encoding: 'utf8' }));
const workspace = fixture.workspace;
const presencePath = join(workspace, '.corvantile/customer-inbox/assistant-presence.json');

// Asks for a chosen protocol version in `initialize` and remembers the answer.
class VersionedTransport extends StdioClientTransport {
  constructor(params, version) {
    super(params);
    this.requested = version;
    this.negotiated = undefined;
  }
  send(message) {
    if (message.method === 'initialize') {
      message = { ...message, params: { ...message.params, protocolVersion: this.requested } };
    }
    return super.send(message);
  }
  setProtocolVersion(version) {
    this.negotiated = version;
  }
}

async function connect(version) {
  const transport = new VersionedTransport({
    command: bridge,
    args: ['--customer-inbox-mcp', '--workspace', workspace],
    env: { CORVANTILE_CONNECTION_ID: connectionId },
    stderr: 'inherit',
  }, version);
  const client = new Client({ name: 'corvantile-flow-test', version: '1.0.0' });
  await client.connect(transport);
  assert.equal(transport.negotiated, version);
  return { client, transport };
}

let passed = 0;
async function step(name, body) {
  try {
    await body();
    passed += 1;
  } catch (error) {
    console.error(`FAILED: ${name}`);
    throw error;
  }
}

async function tool(client, name, args, { failing = false } = {}) {
  const result = await client.callTool({ name, arguments: args });
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  const body = JSON.parse(result.content[0].text);
  assert.equal(result.isError, failing, `${name}: ${result.content[0].text}`);
  return body;
}

const expectedTools = ['list_pending_notes', 'find_customers', 'read_customer_context', 'submit_note_proposal',
  'submit_decision_request', 'list_decision_requests', 'read_decision_request', 'claim_decision_request',
  'report_decision_result', 'read_note_status'];

for (const version of ['2024-11-05', '2025-03-26', '2025-06-18']) {
  await step(`initialize ${version} and list tools`, async () => {
    const { client } = await connect(version);
    assert.equal(client.getServerVersion().name, 'Corvantile 客户动态');
    assert.equal(client.getServerVersion().version, '0.2.0-preview.2');
    assert.deepEqual(client.getServerCapabilities(), { tools: { listChanged: false } });
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map(t => t.name), expectedTools);
    const report = tools.find(t => t.name === 'report_decision_result');
    assert.deepEqual(report.inputSchema.required, ['leaseToken', 'outputs', 'result', 'revision', 'ticketId']);
    assert.equal(report.inputSchema.additionalProperties, false);
    await client.close();
  });
}

const { client } = await connect('2025-06-18');

await step('presence while connected', async () => {
  const presence = JSON.parse(readFileSync(presencePath, 'utf8'));
  assert.equal(presence.Connected, true);
  assert.equal(presence.ConnectionId, connectionId);
  assert.equal(presence.Executable, bridge);
  assert.equal(presence.Workspace, workspace);
});

let note;
await step('list_pending_notes', async () => {
  const listing = await tool(client, 'list_pending_notes', {});
  assert.equal(listing.workspace, workspace);
  note = listing.notes.find(n => n.noteId === fixture.noteId);
  assert.ok(note, 'the fixture note is pending');
  assert.equal(note.status, 'saved');
  assert.equal(note.revision, 1);
});

let customer;
await step('find_customers', async () => {
  const found = await tool(client, 'find_customers', { query: 'ACME' });
  assert.equal(found.workspace, workspace);
  assert.deepEqual(found.customers.map(c => c.Id), [fixture.customerId]);
  customer = found.customers[0];
  const byProfile = await tool(client, 'find_customers', { query: '汉堡' });
  assert.deepEqual(byProfile.customers.map(c => c.Id), [fixture.customerId]);
  const everyone = await tool(client, 'find_customers', { query: '' });
  assert.equal(everyone.customers.length, 2);
});

let context;
await step('read_customer_context', async () => {
  context = await tool(client, 'read_customer_context', { customerId: customer.Id });
  assert.equal(context.workspace, workspace);
  assert.match(context.ContextVersion, /^[0-9a-f]{64}$/);
  assert.ok(context.Documents.some(d => d.Text.includes('首次询价')));
});

await step('submit_note_proposal and read_note_status', async () => {
  const proposal = {
    Summary: 'Acme 询价 200 台水槽',
    Questions: [],
    Events: [{
      CustomerId: customer.Id, ContextVersion: context.ContextVersion, Project: '水槽报价', Contact: '',
      EventDate: '', Summary: '客户来信询价 200 台水槽', Source: '用户记录的客户来信', NextAction: '准备报价单',
      Owner: '我', DueDate: '', Facts: ['客户需要 200 台水槽'], Judgments: [], TeamOpinions: [], OpenQuestions: ['交期要求未说明'],
    }],
  };
  const view = await tool(client, 'submit_note_proposal', { noteId: note.noteId, revision: note.revision, proposal });
  assert.equal(view.status, 'proposed');
  assert.equal(view.proposal.Summary, 'Acme 询价 200 台水槽');
  const status = await tool(client, 'read_note_status', { noteId: note.noteId });
  assert.equal(status.status, 'proposed');
  const stale = await tool(client, 'submit_note_proposal', { noteId: note.noteId, revision: 2, proposal }, { failing: true });
  assert.equal(stale.workspace, workspace);
  assert.equal(stale.serverVersion, '0.2.0-preview.2');
  assert.ok(stale.error.length > 0);
});

const ticketId = randomBytes(16).toString('hex');
let ticket;
await step('submit, list and read a decision request', async () => {
  const request = {
    RequestId: ticketId, CustomerId: customer.Id, ContextVersion: context.ContextVersion, Kind: 'prepare',
    Title: '准备 Acme 报价单草稿', Question: '是否按上次价格准备报价单草稿？', Recommendation: '按上次价格准备，交期留空待确认。',
    Sources: [customer.Log], Revision: 0,
  };
  const submitted = await tool(client, 'submit_decision_request', { request });
  assert.equal(submitted.workspace, workspace);
  assert.equal(submitted.ticket.Status, 'pending');
  const listed = await tool(client, 'list_decision_requests', {});
  assert.deepEqual(listed.tickets.map(t => t.Id), [ticketId]);
  const read = await tool(client, 'read_decision_request', { ticketId });
  ticket = read.ticket;
  assert.equal(ticket.Status, 'pending');
  assert.equal(ticket.Revision, 1);
  await tool(client, 'claim_decision_request', { ticketId, revision: ticket.Revision }, { failing: true });
});

let claim;
await step('claim after the human approved', async () => {
  execFileSync(helper, ['approve', workspace, ticketId, String(ticket.Revision)]);
  const read = await tool(client, 'read_decision_request', { ticketId });
  assert.equal(read.ticket.Status, 'approved');
  claim = await tool(client, 'claim_decision_request', { ticketId, revision: read.ticket.Revision });
  assert.equal(claim.workspace, workspace);
  assert.match(claim.leaseToken, /^[0-9a-f]{64}$/);
  assert.equal(claim.ticket.Status, 'processing');
});

await step('report_decision_result', async () => {
  const output = `${customer.Relative}\\报价单草稿.md`;
  writeFileSync(join(workspace, customer.Relative.replaceAll('\\', '/'), '报价单草稿.md'), '# 报价单草稿\n');
  const reported = await tool(client, 'report_decision_result', {
    ticketId, revision: claim.ticket.Revision, leaseToken: claim.leaseToken, result: '报价单草稿已准备，待人工核对。', outputs: [output],
  });
  assert.equal(reported.workspace, workspace);
  assert.equal(reported.ticket.Status, 'result_review');
  assert.deepEqual(reported.ticket.Outputs, [output]);
});

await step('unknown tool and invalid arguments are failed tool results', async () => {
  const unknown = await tool(client, 'send_mail', {}, { failing: true });
  assert.equal(unknown.error, '工具不存在');
  const invalid = await tool(client, 'read_note_status', { noteId: note.noteId, extra: 1 }, { failing: true });
  assert.equal(invalid.error, '参数缺少字段或包含未支持字段');
});

await client.close();
await step('presence after the client closed', async () => {
  // The bridge marks the session closed once its input ends; give it a moment to exit.
  for (let i = 0; i < 100 && JSON.parse(readFileSync(presencePath, 'utf8')).Connected; i += 1) {
    await new Promise(resolve => setTimeout(resolve, 50));
  }
  assert.equal(JSON.parse(readFileSync(presencePath, 'utf8')).Connected, false);
  assert.ok(existsSync(presencePath));
});

rmSync(root, { recursive: true, force: true });
console.log(`${passed} passed, 0 failed`);
