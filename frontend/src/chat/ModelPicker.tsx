import { useId } from "react";
import { formatUsd, providerChoices } from "../format";
import { Select, type Choice } from "../Select";
import type { ChainEntry, ModelListing, ProviderId } from "../types";

const PROVIDER_CHOICES: readonly Choice<ProviderId | "auto">[] = [
  ["auto", "Auto (fallback chain)"],
  ...providerChoices,
];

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
      <Select
        aria-label="Provider"
        value={choice ? choice.provider : "auto"}
        choices={PROVIDER_CHOICES}
        onChange={(provider) => onChange(provider === "auto" ? null : { provider, model: "" })}
      />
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
