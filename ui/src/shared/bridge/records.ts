// Shapes of the records the host sends, checked once where they enter the page.
import * as v from "valibot";

const integer = v.pipe(v.number(), v.integer());

export const ConnectionStatusSchema = v.picklist(["disconnected", "connecting", "connected"]);
export type ConnectionStatus = v.InferOutput<typeof ConnectionStatusSchema>;

export const BroadcastUiStateSchema = v.object({
  phase: v.picklist(["idle", "receiving", "processing", "receiving_and_processing"]),
  is_receiving: v.boolean(),
  is_processing: v.boolean(),
  receive_started_at_ms: v.nullable(integer),
  processing_started_at_ms: v.nullable(integer),
  active_broadcast_id: v.nullable(integer),
  session_gen: integer,
});
export type BroadcastUiState = v.InferOutput<typeof BroadcastUiStateSchema>;

export const UnsupportedVersionPayloadSchema = v.object({ current: v.string(), minimum: v.string() });
export type UnsupportedVersionPayload = v.InferOutput<typeof UnsupportedVersionPayloadSchema>;

// Keys the page does not read are kept, so a configuration written back loses nothing.
export const AppConfigSchema = v.looseObject({
  resolume_url: v.optional(v.string()),
  active_project: v.optional(v.string()),
  version: v.optional(integer),
  recent_projects: v.optional(v.array(v.string())),
});
export type AppConfig = v.InferOutput<typeof AppConfigSchema>;

export const ControlTargetKindSchema = v.picklist(["composition", "layergroup", "layer", "clip"]);
export type ControlTargetKind = v.InferOutput<typeof ControlTargetKindSchema>;

export const ControlTargetStatusSchema = v.picklist([
  "linked",
  "pending_add",
  "effect_missing",
  "target_missing",
  "effect_ambiguous",
]);
export type ControlTargetStatus = v.InferOutput<typeof ControlTargetStatusSchema>;

export const ControlTargetSchema = v.looseObject({
  kind: ControlTargetKindSchema,
  resolume_id: integer,
  effect_instance_id: v.nullable(integer),
  name: v.string(),
  status: ControlTargetStatusSchema,
});
export type ControlTarget = v.InferOutput<typeof ControlTargetSchema>;

// The page reads id, name, targets and order; everything else rides along untouched.
export const ControlSchema = v.looseObject({
  id: v.string(),
  name: v.string(),
  effect_uri: v.optional(v.string()),
  targets: v.array(ControlTargetSchema),
  order: integer,
  hidden_parameters: v.optional(v.array(v.string())),
});
export type Control = v.InferOutput<typeof ControlSchema>;

export const ControlListSchema = v.array(ControlSchema);

export const CreateControlResultSchema = v.looseObject({ control: ControlSchema });
export type CreateControlResult = v.InferOutput<typeof CreateControlResultSchema>;

export const CompositionTreeClipSchema = v.object({
  id: integer,
  name: v.string(),
  index: integer,
  connected: v.nullable(v.string()),
  thumbnail_path: v.nullable(v.string()),
  thumbnail_last_update: v.nullable(v.string()),
});
export type CompositionTreeClip = v.InferOutput<typeof CompositionTreeClipSchema>;

export const CompositionTreeLayerSchema = v.object({
  id: integer,
  name: v.string(),
  clips: v.array(CompositionTreeClipSchema),
});
export type CompositionTreeLayer = v.InferOutput<typeof CompositionTreeLayerSchema>;

export const CompositionTreeGroupSchema = v.object({
  id: integer,
  name: v.string(),
  layers: v.array(CompositionTreeLayerSchema),
});
export type CompositionTreeGroup = v.InferOutput<typeof CompositionTreeGroupSchema>;

export const CompositionTreeSchema = v.object({
  name: v.string(),
  layers: v.array(CompositionTreeLayerSchema),
  layer_groups: v.array(CompositionTreeGroupSchema),
});
export type CompositionTree = v.InferOutput<typeof CompositionTreeSchema>;

export const EffectDefinitionSchema = v.object({ uri: v.string(), name: v.string() });
export type EffectDefinition = v.InferOutput<typeof EffectDefinitionSchema>;

export const ProjectInfoSchema = v.object({ name: v.string(), is_active: v.boolean() });
export type ProjectInfo = v.InferOutput<typeof ProjectInfoSchema>;

export const ProductInfoSchema = v.looseObject({
  name: v.nullish(v.string()),
  major: v.nullish(integer),
  minor: v.nullish(integer),
  micro: v.nullish(integer),
  revision: v.nullish(integer),
});
export type ProductInfo = v.InferOutput<typeof ProductInfoSchema>;

export const AdoptCandidateSchema = v.object({
  effect_instance_id: integer,
  effect_name: v.string(),
  display_name: v.nullable(v.string()),
  target_kind: ControlTargetKindSchema,
  target_resolume_id: integer,
});
export type AdoptCandidate = v.InferOutput<typeof AdoptCandidateSchema>;

export interface ControlTargetInput {
  kind: ControlTargetKind;
  resolume_id: number;
}

export interface AdoptInput {
  effect_instance_id: number;
  target_kind: ControlTargetKind;
  target_resolume_id: number;
  name?: string | null;
}
