// A control card's menu: Rename, Reset, Delete and the Control's id.
import { Delete02Icon, MoreHorizontalIcon, PencilEdit01Icon, RefreshIcon } from "@hugeicons/core-free-icons";
import { HugeiconsIcon } from "@hugeicons/react";
import { useRef, useState, type SyntheticEvent } from "react";
import type { Control } from "@/shared/bridge";
import { Button } from "@/shared/kit";
import {
  DropdownMenu,
  DropdownMenuContent,
  DropdownMenuGroup,
  DropdownMenuItem,
  DropdownMenuLabel,
  DropdownMenuSeparator,
  DropdownMenuTrigger,
} from "@/shared/kit/dropdown-menu";
import { controlsStore } from "@/shared/stores";

const stop = (event: SyntheticEvent) => event.stopPropagation();

export function ControlCardMenu({
  control,
  busy,
  onRename,
  onDelete,
}: {
  control: Control;
  busy: boolean;
  onRename: () => void;
  onDelete: () => void;
}) {
  // Set while this opening of the menu closes for Rename, whose input takes the focus instead of the button.
  const renaming = useRef(false);
  // The menu machinery is built on first use: five hundred idle menus would slow the list's first drawing.
  const [used, setUsed] = useState(false);
  const [open, setOpen] = useState(false);
  const onOpenChange = (next: boolean) => {
    if (next) renaming.current = false;
    setOpen(next);
  };
  const icon = <HugeiconsIcon icon={MoreHorizontalIcon} strokeWidth={2} />;
  if (!used) {
    return (
      <span className="flex shrink-0" onClick={stop} onPointerDown={stop} onKeyDown={stop}>
        <Button
          variant="outline"
          size="icon-xs"
          aria-label="Control menu"
          aria-haspopup="menu"
          onClick={() => {
            setUsed(true);
            onOpenChange(true);
          }}
        >
          {icon}
        </Button>
      </span>
    );
  }
  return (
    // Presses and clicks on the menu, its portal included, stop here so the card neither toggles nor drags.
    <span className="flex shrink-0" onClick={stop} onPointerDown={stop} onKeyDown={stop}>
      <DropdownMenu open={open} onOpenChange={onOpenChange}>
        <DropdownMenuTrigger render={<Button variant="outline" size="icon-xs" aria-label="Control menu" />}>{icon}</DropdownMenuTrigger>
        <DropdownMenuContent align="start" finalFocus={() => !renaming.current}>
          <DropdownMenuItem
            onClick={() => {
              renaming.current = true;
              onRename();
            }}
          >
            <HugeiconsIcon icon={PencilEdit01Icon} strokeWidth={2} />
            Rename
          </DropdownMenuItem>
          <DropdownMenuItem disabled={busy} onClick={() => void controlsStore.getState().resetControl(control.id)}>
            <HugeiconsIcon icon={RefreshIcon} strokeWidth={2} />
            Reset
          </DropdownMenuItem>
          <DropdownMenuSeparator />
          <DropdownMenuItem variant="destructive" disabled={busy} onClick={onDelete}>
            <HugeiconsIcon icon={Delete02Icon} strokeWidth={2} />
            Delete
          </DropdownMenuItem>
          <DropdownMenuSeparator />
          <DropdownMenuGroup>
            <DropdownMenuLabel
              className="max-w-40 truncate font-mono select-all"
              onPointerDown={(event) => {
                const selection = window.getSelection();
                selection?.selectAllChildren(event.currentTarget);
              }}
            >
              {control.id}
            </DropdownMenuLabel>
          </DropdownMenuGroup>
        </DropdownMenuContent>
      </DropdownMenu>
    </span>
  );
}
