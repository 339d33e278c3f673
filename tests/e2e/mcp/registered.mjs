// Starts an MCP server the way a coding agent does from its configuration:
// the "mcpServers" entry's command and args exactly as written, from a
// working directory of the agent's own ("/"), with the SDK's default
// environment. Prints the server's information, its tool list and the
// results of the tool calls asked for as one JSON object, or the failure and
// what the server wrote on standard error.
//
// Usage: node registered.mjs CONFIG_FILE SERVER_NAME [CALLS_JSON]
// CALLS_JSON: [{"name": ..., "arguments": {...}}, ...]
import { readFileSync } from "node:fs";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const config = JSON.parse(readFileSync(process.argv[2], "utf8"));
const entry = config.mcpServers[process.argv[3]];
const transport = new StdioClientTransport({
  command: entry.command,
  args: entry.args ?? [],
  env: entry.env,
  cwd: "/",
  stderr: "pipe",
});
let stderr = "";
transport.stderr?.on("data", (chunk) => (stderr += chunk));

const client = new Client({ name: "agent", version: "0" });
const out = {};
try {
  await client.connect(transport);
  out.server = client.getServerVersion();
  out.tools = (await client.listTools()).tools;
  out.calls = [];
  for (const call of JSON.parse(process.argv[4] ?? "[]")) {
    out.calls.push(await client.callTool(call));
  }
} catch (err) {
  out.failure = String(err);
} finally {
  await client.close();
}
out.stderr = stderr;
process.stdout.write(JSON.stringify(out) + "\n");
