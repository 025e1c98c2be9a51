// Reads the file named on the command line as VS Code and the editors built on its JSON
// reader do (comments and trailing commas allowed) and prints the value as JSON, or exits 1
// with the reader's errors when it reports any.
import { readFileSync } from "node:fs";
import { parse, printParseErrorCode } from "jsonc-parser";

const errors = [];
const value = parse(readFileSync(process.argv[2], "utf8"), errors, {
  allowTrailingComma: true,
  disallowComments: false,
  allowEmptyContent: false,
});
if (errors.length > 0) {
  for (const e of errors) process.stderr.write(`${printParseErrorCode(e.error)} at offset ${e.offset}\n`);
  process.exit(1);
}
process.stdout.write(JSON.stringify(value));
