// The assistant for the desktop program's tests: the official MCP client
// connected to the real bridge, taking one tool call per input line and
// answering each on one output line, so a test can play the assistant step by
// step between its own checks.
// Usage: node scripted-assistant.mjs <bridge> <workspace>
//   in:  {"tool": "<name>", "arguments": {...}}
//   out: {"isError": false, "body": {...}}
import { createInterface } from 'node:readline';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [bridge, workspace] = process.argv.slice(2);
const transport = new StdioClientTransport({
  command: bridge,
  args: ['--customer-inbox-mcp', '--workspace', workspace],
  env: { ...process.env },
  stderr: 'inherit',
});
const client = new Client({ name: 'corvantile-desktop-test', version: '1.0.0' });
await client.connect(transport);
process.stdout.write(JSON.stringify({ ready: true }) + '\n');

const lines = createInterface({ input: process.stdin });
for await (const line of lines) {
  if (!line.trim()) {
    continue;
  }
  let answer;
  try {
    const { tool, arguments: args } = JSON.parse(line);
    const result = await client.callTool({ name: tool, arguments: args });
    answer = { isError: result.isError === true, body: JSON.parse(result.content[0].text) };
  } catch (error) {
    answer = { isError: true, body: { error: String(error) } };
  }
  process.stdout.write(JSON.stringify(answer) + '\n');
}
await client.close();
