// A clip's 16 px thumbnail, or a dark placeholder when there is none to show.
import { memo } from "react";
import type { CompositionTree, CompositionTreeClip } from "@/shared/bridge";
import { useTargetStore } from "@/shared/stores";
import { thumbnailUrl } from "./thumbnailUrl";

const square = "size-4 shrink-0 rounded-[4px] border";

export const ClipThumb = memo(function ClipThumb({
  clipId,
  hasThumbnail,
  cacheKey,
}: {
  clipId: number | null | undefined;
  hasThumbnail: boolean;
  cacheKey?: string | null;
}) {
  if (!hasThumbnail || !clipId) return <span data-slot="clip-thumb-placeholder" aria-hidden="true" className={`${square} bg-black/20`} />;
  return <img data-slot="clip-thumb" src={thumbnailUrl(clipId, cacheKey)} alt="" draggable={false} className={`${square} object-cover`} />;
});

const clipsByTree = new WeakMap<CompositionTree, Map<number, CompositionTreeClip>>();

function clipIndex(tree: CompositionTree): Map<number, CompositionTreeClip> {
  let index = clipsByTree.get(tree);
  if (!index) {
    index = new Map();
    for (const layer of tree.layers) for (const clip of layer.clips) if (!index.has(clip.id)) index.set(clip.id, clip);
    clipsByTree.set(tree, index);
  }
  return index;
}

export function findClip(tree: CompositionTree | null, clipId: number): CompositionTreeClip | undefined {
  return tree ? clipIndex(tree).get(clipId) : undefined;
}

// The thumbnail of a clip target, as the composition tree last described the clip.
export function TargetClipThumb({ clipId }: { clipId: number }) {
  const clip = useTargetStore((state) => findClip(state.compositionTree, clipId));
  return <ClipThumb clipId={clipId} hasThumbnail={!!clip?.thumbnail_path} cacheKey={clip?.thumbnail_last_update} />;
}
