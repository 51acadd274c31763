import { Visible } from "../visibleText";

function rowClass(line: string): string | undefined {
  if (line.startsWith("+")) return "add";
  if (line.startsWith("-")) return "del";
  if (line.startsWith("@@")) return "hunk";
  return undefined;
}

export function DiffView({ diff }: { diff: string }) {
  return (
    <pre className="diff">
      {diff.split("\n").map((line, i) => (
        // An empty row keeps its height with a single space.
        <div key={i} className={rowClass(line)}>
          {line === "" ? " " : <Visible text={line} keep={"\t"} />}
        </div>
      ))}
    </pre>
  );
}
