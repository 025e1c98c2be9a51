// Drives `velto mcp` with the official MCP TypeScript SDK client: connect, list the tools,
// compile every published schema with a draft 2020-12 validator, call tools (the SDK checks
// structured answers against the published output schemas). Prints one JSON report.
// Usage: node sdk_client.mjs <velto> <data-dir> [extra velto args...]
// With SDK_CALLS=read-only it makes the calls of an agent on a store it cannot write instead: a
// search and a context read of project "work", and a save there.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import Ajv2020 from 'ajv/dist/2020.js';

const [velto, dataDir, ...extra] = process.argv.slice(2);
const report = { tools: [], schemaErrors: [], calls: {} };

const transport = new StdioClientTransport({
  command: velto,
  args: ['--data-dir', dataDir, 'mcp', ...extra],
  env: { ...process.env },
  stderr: 'inherit',
});
const client = new Client({ name: 'velto-test', version: '1.0.0' });
await client.connect(transport);
report.serverVersion = client.getServerVersion();
report.instructionsBytes = Buffer.byteLength(client.getInstructions() ?? '', 'utf8');

const listed = await client.listTools();
const ajv = new Ajv2020({ strict: false, allErrors: true });
for (const tool of listed.tools) {
  report.tools.push(tool.name);
  for (const which of ['inputSchema', 'outputSchema']) {
    try {
      ajv.compile(tool[which]);
    } catch (e) {
      report.schemaErrors.push(`${tool.name} ${which}: ${e.message}`);
    }
  }
}

async function call(name, args, options = undefined) {
  try {
    const result = await client.callTool({ name, arguments: args }, undefined, options);
    return { isError: result.isError === true, structured: result.structuredContent ?? null,
             text: result.content?.[0]?.text ?? null };
  } catch (e) {
    return { thrown: e.message, code: e.code ?? null };
  }
}
if (process.env.SDK_CALLS === 'read-only') {
  report.calls.search = await call('mem_search', { query: 'frobnicator', project: 'work' });
  report.calls.context = await call('mem_context', { project: 'work' });
  report.calls.save = await call('mem_save', { title: 'Learned here', content: 'kept nowhere', project: 'work' });
} else {
  report.calls.stats = await call('mem_stats', {});
  report.calls.currentProject = await call('mem_current_project', {});
  report.calls.badArguments = await call('mem_save', { content: 5 });
  report.calls.unknown = await call('no_such_tool', {});
  report.calls.review = await call('mem_review', { action: 'list', project: 'demo' });
  report.calls.missingObservation = await call('mem_get_observation', { id: 1 });
  // A title cut inside an emoji: the SDK writes the lone half as an escape. An answer that does not
  // carry the request's id is never matched, so the call would wait out its whole timeout.
  report.calls.loneSurrogate = await call('mem_save', { title: 'deploy notes \ud83d', content: 'cut inside an emoji' },
                                          { timeout: 15000 });
}

await client.close();
process.stdout.write(JSON.stringify(report) + '\n');
