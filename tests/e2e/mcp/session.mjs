// Runs one MCP session against `vantorel mcp` over stdio with the SDK client
// and prints what it saw as one JSON object on standard output.
//
// Usage: node session.mjs PLAN_JSON
// PLAN_JSON: {"command": [...argv], "calls": [{"name": ..., "arguments": ...}]}
// "arguments" may be left out to send a call without arguments.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const plan = JSON.parse(process.argv[2]);
const [command, ...args] = plan.command;
const transport = new StdioClientTransport({
  command,
  args,
  env: { ...process.env },
  stderr: "pipe",
});
let stderr = "";
transport.stderr?.on("data", (chunk) => (stderr += chunk));

const client = new Client({ name: "vantorel-e2e", version: "0" });
const out = {};
try {
  await client.connect(transport);
  out.server = client.getServerVersion();
  out.capabilities = client.getServerCapabilities();
  out.tools = (await client.listTools()).tools;
  await client.ping();
  out.calls = [];
  for (const call of plan.calls ?? []) {
    const request = { name: call.name };
    if ("arguments" in call) request.arguments = call.arguments;
    try {
      out.calls.push(await client.callTool(request));
    } catch (err) {
      out.calls.push({ error: { code: err.code, message: err.message } });
    }
  }
} catch (err) {
  out.failure = String(err);
} finally {
  await client.close();
}
out.stderr = stderr;
process.stdout.write(JSON.stringify(out) + "\n");
