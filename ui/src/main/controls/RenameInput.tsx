// A control card's rename editor: the input in the name's place, and when it commits or cancels.
import { useEffect, useRef, useState, type KeyboardEvent, type SyntheticEvent } from "react";
import type { Control } from "@/shared/bridge";
import { Input } from "@/shared/kit";
import { controlsStore } from "@/shared/stores";

const stop = (event: SyntheticEvent) => event.stopPropagation();

function RenameInput({ initial, onCommit, onCancel }: { initial: string; onCommit: (text: string) => void; onCancel: () => void }) {
  const [text, setText] = useState(initial);
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => {
    input.current?.focus();
    input.current?.select();
  }, []);
  const onKeyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    event.stopPropagation();
    if (event.key === "Enter") {
      event.preventDefault();
      onCommit(text);
    } else if (event.key === "Escape") {
      event.preventDefault();
      onCancel();
    }
  };
  return (
    <Input
      ref={input}
      aria-label="Control name"
      value={text}
      className="h-6 min-w-0 flex-1 px-1.5 text-sm"
      onChange={(event) => setText(event.target.value)}
      onKeyDown={onKeyDown}
      onBlur={() => onCommit(text)}
      onClick={stop}
      onPointerDown={stop}
      onKeyUp={stop}
    />
  );
}

// The editor of one card: `start` opens it, `input` is what takes the name's place while it is open.
export function useRenameEditor(control: Control) {
  const [editing, setEditing] = useState(false);
  const skipCommit = useRef(false);

  const start = () => {
    skipCommit.current = false;
    setEditing(true);
  };
  const commit = (text: string) => {
    if (skipCommit.current) {
      skipCommit.current = false;
      return;
    }
    if (!editing) return;
    const name = text.trim();
    if (name && name !== control.name) void controlsStore.getState().renameControl(control.id, name);
    setEditing(false);
  };
  // The blur that comes with the closing input is skipped.
  const cancel = () => {
    skipCommit.current = true;
    setEditing(false);
  };

  const input = editing ? <RenameInput initial={control.name} onCommit={commit} onCancel={cancel} /> : undefined;
  return { start, input };
}
