// The fallback chain (provider/model pairs, in order) and the six switches that govern model changes.
import { useState } from "react";
import { moveItem, providerChoices, providerLabels } from "../format";
import { Select } from "../Select";
import type { FallbackConfig, ProviderId } from "../types";

type Switch = Exclude<keyof FallbackConfig, "chain">;

const SWITCHES: readonly [Switch, string][] = [
  ["downgrade_on_soft", "Step down to cheaper models near the soft budget"],
  ["fallback_on_error", "Fall back on errors (rate limit, outage, …)"],
  ["openrouter_server_fallback", "OpenRouter same-request failover (models array)"],
  ["openrouter_cheapest", "OpenRouter: cheapest provider first"],
  ["deny_data_collection", "OpenRouter: deny data-collecting providers"],
  ["next_on_moderation", "Try the next model after a moderation refusal"],
];

export function ChainEditor({
  fallback,
  onChange,
}: {
  fallback: FallbackConfig;
  onChange: (next: FallbackConfig) => void;
}) {
  const [provider, setProvider] = useState<ProviderId>("openrouter");
  const [model, setModel] = useState("");
  const chain = fallback.chain;
  const trimmed = model.trim();
  const known = chain.some((entry) => entry.provider === provider && entry.model === trimmed);
  const setChain = (next: FallbackConfig["chain"]) => onChange({ ...fallback, chain: next });

  const add = () => {
    setChain([...chain, { provider, model: trimmed }]);
    setModel("");
  };

  return (
    <div className="chain-editor">
      <ol>
        {chain.map((entry, i) => (
          <li key={`${i}:${entry.provider}:${entry.model}`}>
            <span className="provider-chip">{providerLabels[entry.provider] ?? entry.provider}</span>{" "}
            <code>{entry.model}</code>
            <span className="row-actions">
              <button
                type="button"
                className="small"
                aria-label="Move up"
                disabled={i === 0}
                onClick={() => setChain(moveItem(chain, i, i - 1))}
              >
                ↑
              </button>
              <button
                type="button"
                className="small"
                aria-label="Move down"
                disabled={i === chain.length - 1}
                onClick={() => setChain(moveItem(chain, i, i + 1))}
              >
                ↓
              </button>
              <button
                type="button"
                className="small"
                aria-label="Remove"
                onClick={() => setChain(chain.filter((_, j) => j !== i))}
              >
                ✕
              </button>
            </span>
          </li>
        ))}
      </ol>
      <div className="row">
        <Select aria-label="Provider" value={provider} choices={providerChoices} onChange={setProvider} />
        <input
          type="text"
          placeholder="model id, e.g. qwen/qwen3.7-flash"
          value={model}
          onChange={(event) => setModel(event.target.value)}
        />
        <button type="button" disabled={trimmed === "" || known} onClick={add}>
          Add
        </button>
      </div>
      <div className="toggles">
        {SWITCHES.map(([field, label]) => (
          <label key={field}>
            <input
              type="checkbox"
              checked={fallback[field]}
              onChange={(event) => onChange({ ...fallback, [field]: event.target.checked })}
            />{" "}
            {label}
          </label>
        ))}
      </div>
    </div>
  );
}
