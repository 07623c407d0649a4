// The right-hand panel: Resolume's video effects, searchable; a double-click makes a Control of one.
import { defaultFilter } from "cmdk";
import { memo, useCallback, useMemo } from "react";
import { Card } from "@/shared/kit";
import { Command, CommandGroup, CommandInput, CommandItem, CommandList } from "@/shared/kit/command";
import type { EffectDefinition } from "@/shared/bridge";
import { controlsStore, useEffectsStore } from "@/shared/stores";
import { usePanelSearch } from "../usePanelSearch";

export const EffectItem = memo(function EffectItem({
  name,
  uri,
  onCreate,
}: {
  name: string;
  uri: string;
  onCreate: (name: string, uri: string) => void;
}) {
  return (
    <CommandItem value={name} className="data-[selected=true]:bg-muted" onDoubleClick={() => onCreate(name, uri)}>
      <span className="min-w-0 truncate">{name}</span>
    </CommandItem>
  );
});

// The effects a search finds, best first, as cmdk ranks them; ties keep the list's order. Ranking here instead of
// in cmdk draws only the effects found: cmdk would ask every item of the list for its score on each key.
export function rankEffects(effects: readonly EffectDefinition[], search: string): readonly EffectDefinition[] {
  if (!search) return effects;
  const scored: { effect: EffectDefinition; score: number; index: number }[] = [];
  effects.forEach((effect, index) => {
    const score = defaultFilter(effect.name.trim(), search);
    if (score > 0) scored.push({ effect, score, index });
  });
  scored.sort((a, b) => b.score - a.score || a.index - b.index);
  return scored.map(({ effect }) => effect);
}

export function EffectsPanel() {
  const effects = useEffectsStore((state) => state.availableEffects);
  const [search, setSearch] = usePanelSearch("showEffects");
  const shown = useMemo(() => rankEffects(effects, search), [effects, search]);
  const onCreate = useCallback((name: string, uri: string) => {
    controlsStore
      .getState()
      .createControl(name, uri)
      .catch((error: unknown) => console.error("Failed to create control:", error));
  }, []);

  return (
    <Card aria-label="Effects" className="w-[300px] shrink-0 gap-0 overflow-hidden py-0">
      <Command shouldFilter={false} vimBindings={false} className="rounded-none bg-transparent">
        <CommandInput value={search} onValueChange={setSearch} aria-label="Search effects" />
        <CommandList className="max-h-none min-h-0 flex-1 [scrollbar-width:thin]">
          {shown.length > 0 && (
            <CommandGroup heading="All Effects">
              {shown.map((effect) => (
                <EffectItem key={effect.uri} name={effect.name} uri={effect.uri} onCreate={onCreate} />
              ))}
            </CommandGroup>
          )}
        </CommandList>
      </Command>
    </Card>
  );
}
