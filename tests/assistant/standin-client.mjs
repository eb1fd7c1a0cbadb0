// A stand-in for a command-line assistant, put on PATH under the client's
// program name (`claude`). Its configuration commands keep the server entry in
// $HOME/.claude.json as the real client does; started with a hand-off text it
// plays the assistant with the official MCP client: it lists the note named in
// the text, reads the customer's context and submits a proposal.
// Every start is recorded as one JSON line in $STANDIN_RECORD.
// $STANDIN_MODE: "propose" (default), "silent" (ends without proposing),
// "wait" (works until it is stopped).
import { appendFileSync, existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const args = process.argv.slice(2);
const home = process.env.HOME;
const configFile = join(home, '.claude.json');
if (process.env.STANDIN_RECORD) {
  appendFileSync(process.env.STANDIN_RECORD, JSON.stringify({ args, cwd: process.cwd() }) + '\n');
}
const readConfig = () => (existsSync(configFile) ? JSON.parse(readFileSync(configFile, 'utf8')) : {});

if (args[0] === 'mcp') {
  const config = readConfig();
  config.mcpServers ??= {};
  if (args[1] === 'add-json') {
    config.mcpServers[args[2]] = JSON.parse(args[3]);
  } else if (args[1] === 'remove') {
    delete config.mcpServers[args[args.length - 1]];
  } else {
    console.log(Object.keys(config.mcpServers).join('\n'));
    process.exit(0);
  }
  writeFileSync(configFile, JSON.stringify(config, null, 2));
  process.exit(0);
}

// The hand-off: after -p in a run without a window, else the only argument.
const printAt = args.indexOf('-p');
const text = printAt >= 0 ? args[printAt + 1] : args[args.length - 1];
const mcpAt = args.indexOf('--mcp-config');
const servers = mcpAt >= 0 ? JSON.parse(args[mcpAt + 1]).mcpServers : readConfig().mcpServers;
const entry = servers['corvantile-customer-inbox'];
const noteId = text.match(/[0-9a-f]{32}/)[0];
console.log(`stand-in: handling ${noteId}`);

const mode = process.env.STANDIN_MODE ?? 'propose';
if (mode === 'silent') {
  console.log('stand-in: finished without a proposal');
  process.exit(0);
}
if (mode === 'wait') {
  await new Promise(() => {});
}

const transport = new StdioClientTransport({ command: entry.command, args: entry.args,
  env: { ...process.env, ...entry.env }, stderr: 'inherit' });
const client = new Client({ name: 'standin-client', version: '1.0.0' });
await client.connect(transport);
const call = async (name, toolArgs) => {
  const result = await client.callTool({ name, arguments: toolArgs });
  if (result.isError) {
    throw new Error(`${name}: ${result.content[0].text}`);
  }
  return JSON.parse(result.content[0].text);
};
const note = (await call('list_pending_notes', {})).notes.find(n => n.noteId === noteId);
const customer = (await call('find_customers', { query: '' })).customers[0];
const context = await call('read_customer_context', { customerId: customer.Id });
await call('submit_note_proposal', {
  noteId, revision: note.revision, proposal: {
    Summary: '客户询价', Questions: [], Events: [{
      CustomerId: customer.Id, ContextVersion: context.ContextVersion, Project: '', Contact: '', EventDate: '',
      Summary: '客户来信询价', Source: '用户记录', NextAction: '准备报价单', Owner: '我', DueDate: '',
      Facts: ['客户询价'], Judgments: [], TeamOpinions: [], OpenQuestions: [],
    }],
  },
});
await client.close();
console.log('stand-in: proposal submitted');
