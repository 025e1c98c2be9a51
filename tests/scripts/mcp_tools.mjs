// Connects the pinned MCP SDK client to `velto mcp` (initialize) and lists its tools
// (tools/list), as an agent does first. Prints {"server": ..., "tools": [names]}.
// Usage: node mcp_tools.mjs <velto> <data-dir>
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [velto, dataDir] = process.argv.slice(2);
const transport = new StdioClientTransport({
  command: velto,
  args: ['--data-dir', dataDir, 'mcp'],
  env: { ...process.env },
  stderr: 'inherit',
});
const client = new Client({ name: 'velto-release-test', version: '1.0.0' });
await client.connect(transport);
const server = client.getServerVersion();
const listed = await client.listTools();
await client.close();
process.stdout.write(JSON.stringify({ server, tools: listed.tools.map((tool) => tool.name) }) + '\n');
