// One target of an opened card: its picture, its label, and the buttons to reapply or remove it.
import { Alert02Icon, Cancel01Icon, RefreshIcon } from "@hugeicons/core-free-icons";
import { HugeiconsIcon } from "@hugeicons/react";
import { memo, type SyntheticEvent } from "react";
import type { ControlTarget } from "@/shared/bridge";
import { Button, cn, Item, ItemActions, ItemContent, ItemMedia, ItemTitle } from "@/shared/kit";
import { TargetClipThumb } from "./ClipThumb";
import { KindIcon } from "./kindIcons";
import { canReapplyKind, isTargetAmbiguous, isTargetMissing, isTargetPending, targetLabel } from "./targets";

export const DUPLICATE_EFFECT_TEXT = "Duplicate effect detected in Resolume. Remove one instance to continue.";

const stop = (event: SyntheticEvent) => event.stopPropagation();

export const TargetRow = memo(function TargetRow({
  target,
  onRemove,
  onReapply,
  isReapplying,
}: {
  target: ControlTarget;
  onRemove: () => void;
  onReapply: () => void;
  isReapplying: boolean;
}) {
  const missing = isTargetMissing(target);
  const pending = isTargetPending(target);
  const ambiguous = isTargetAmbiguous(target);
  const tone = missing ? "text-destructive" : ambiguous ? "text-amber-300" : pending ? "text-muted-foreground" : undefined;
  return (
    <Item
      size="xs"
      variant="outline"
      data-status={target.status}
      className="flex-nowrap"
      role="listitem"
    >
      <ItemMedia className={cn(tone, pending && "animate-pulse [animation-duration:2s]")}>
        {target.kind === "clip" ? <TargetClipThumb clipId={target.resolume_id} /> : <KindIcon kind={target.kind} />}
      </ItemMedia>
      <ItemContent>
        <ItemTitle className={cn("font-normal", tone)}>{targetLabel(target)}</ItemTitle>
      </ItemContent>
      <ItemActions className="gap-0" onClick={stop} onPointerDown={stop} onKeyDown={stop}>
        {ambiguous && (
          <span
            role="img"
            aria-label={DUPLICATE_EFFECT_TEXT}
            title={DUPLICATE_EFFECT_TEXT}
            className="flex size-7 items-center justify-center text-amber-300"
          >
            <HugeiconsIcon icon={Alert02Icon} strokeWidth={2} className="size-4" />
          </span>
        )}
        {missing && canReapplyKind(target.kind) && (
          <Button variant="ghost" size="icon-xs" aria-label="Reapply target" title="Reapply target" disabled={isReapplying} onClick={onReapply}>
            <HugeiconsIcon icon={RefreshIcon} strokeWidth={2} className={cn(isReapplying && "animate-spin [animation-duration:1s]")} />
          </Button>
        )}
        <Button
          variant="ghost"
          size="icon-xs"
          aria-label="Remove target"
          title="Remove target"
          disabled={pending || isReapplying}
          onClick={onRemove}
        >
          <HugeiconsIcon icon={Cancel01Icon} strokeWidth={2} />
        </Button>
      </ItemActions>
    </Item>
  );
});
