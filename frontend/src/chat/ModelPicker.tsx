import { useId } from "react";
import { formatUsd, providerIds, providerLabels } from "../format";
import type { ChainEntry, ModelListing, ProviderId } from "../types";

export function ModelPicker({
  listings,
  choice,
  onChange,
}: {
  listings: readonly ModelListing[];
  choice: ChainEntry | null;
  onChange: (choice: ChainEntry | null) => void;
}) {
  const listId = useId();
  const suggestions = choice
    ? listings.filter((listing) => listing.provider === choice.provider).sort((a, b) => a.model.localeCompare(b.model))
    : [];
  return (
    <div className="model-picker">
      <select
        aria-label="Provider"
        value={choice ? choice.provider : "auto"}
        onChange={(e) =>
          onChange(e.target.value === "auto" ? null : { provider: e.target.value as ProviderId, model: "" })
        }
      >
        <option value="auto">Auto (fallback chain)</option>
        {providerIds.map((id) => (
          <option key={id} value={id}>
            {providerLabels[id]}
          </option>
        ))}
      </select>
      {choice && (
        <>
          <input
            aria-label="Model"
            placeholder="model id"
            list={listId}
            value={choice.model}
            onChange={(e) => onChange({ provider: choice.provider, model: e.target.value })}
          />
          <datalist id={listId}>
            {suggestions.map((listing) => (
              <option key={listing.model} value={listing.model}>
                {`${formatUsd(listing.price.in)}/${formatUsd(listing.price.out)} per M${
                  listing.price.vision === false ? " · text-only" : ""
                }`}
              </option>
            ))}
          </datalist>
        </>
      )}
    </div>
  );
}
