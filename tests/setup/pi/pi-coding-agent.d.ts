// The part of Pi's extension interface the Velto extension uses, for compiling it in tests.
declare module "@earendil-works/pi-coding-agent" {
  export const VERSION: string;
  export interface McpServerConfig {
    command: string;
    args: string[];
    exposure?: "deferred" | "direct";
    description?: string;
  }
  export interface ToolInfo {
    name: string;
    parameters?: unknown;
  }
  export interface ExtensionAPI {
    registerMcpServer(name: string, config: McpServerConfig): void;
    on(event: string, handler: (event: any, ctx: any) => unknown): void;
    getAllTools(): ToolInfo[];
  }
}
