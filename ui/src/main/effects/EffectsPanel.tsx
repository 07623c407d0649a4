// The right-hand panel: Resolume's video effects, searchable; a double-click makes a Control of one.
import { memo, useCallback } from "react";
import { Card, Command, CommandGroup, CommandInput, CommandItem, CommandList } from "@/shared/kit";
import { reportActionError } from "@/shared/notifications";
import { controlsStore, useEffectsStore } from "@/shared/stores";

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

export function EffectsPanel() {
  const effects = useEffectsStore((state) => state.availableEffects);
  const onCreate = useCallback((name: string, uri: string) => {
    controlsStore
      .getState()
      .createControl(name, uri)
      .catch((error: unknown) => reportActionError("Failed to create control:", error));
  }, []);

  return (
    <Card aria-label="Effects" className="w-[300px] shrink-0 gap-0 overflow-hidden py-0">
      <Command vimBindings={false} className="rounded-none bg-transparent">
        <CommandInput aria-label="Search effects" />
        <CommandList className="max-h-none min-h-0 flex-1 [scrollbar-width:thin]">
          {effects.length > 0 && (
            <CommandGroup heading="All Effects">
              {effects.map((effect) => (
                <EffectItem key={effect.uri} name={effect.name} uri={effect.uri} onCreate={onCreate} />
              ))}
            </CommandGroup>
          )}
        </CommandList>
      </Command>
    </Card>
  );
}
