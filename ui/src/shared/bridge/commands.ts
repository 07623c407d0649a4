// The host's commands by name: the arguments each takes and the answer it gives, checked on arrival.
import * as v from "valibot";
import {
  AdoptCandidateSchema,
  AppConfigSchema,
  BroadcastUiStateSchema,
  CompositionTreeSchema,
  ConnectionStatusSchema,
  ControlListSchema,
  ControlSchema,
  CreateControlResultSchema,
  EffectDefinitionSchema,
  ProductInfoSchema,
  ProjectInfoSchema,
  UnsupportedVersionPayloadSchema,
  type AdoptInput,
  type AppConfig,
  type ControlTargetInput,
} from "./records";

const nothing = v.null();
const count = v.pipe(v.number(), v.integer(), v.minValue(0));

export const commandResults = {
  connect: nothing,
  disconnect: nothing,
  get_connection_status: ConnectionStatusSchema,
  get_broadcast_state: BroadcastUiStateSchema,
  check_connection: ProductInfoSchema,
  get_last_unsupported_version: v.nullable(UnsupportedVersionPayloadSchema),
  refresh_composition: ControlListSchema,
  remove_all_ovrel_effects: count,
  get_composition_tree: CompositionTreeSchema,
  get_available_effects: v.array(EffectDefinitionSchema),
  create_control: CreateControlResultSchema,
  delete_control: nothing,
  rename_target: nothing,
  reset_control: ControlSchema,
  reorder_control: nothing,
  get_controls: ControlListSchema,
  add_target_to_control: ControlSchema,
  remove_target_from_control: ControlSchema,
  get_config: AppConfigSchema,
  save_config: nothing,
  list_projects: v.array(ProjectInfoSchema),
  create_project: nothing,
  delete_project: nothing,
  rename_project: nothing,
  duplicate_project: nothing,
  get_active_project: v.string(),
  switch_project: nothing,
  save_as_project: nothing,
  list_adopt_candidates: v.array(AdoptCandidateSchema),
  adopt_control: ControlSchema,
  release_control: nothing,
  send_feedback: nothing,
  open_settings_window: nothing,
} satisfies Record<string, v.GenericSchema>;

type NoArgs = Record<string, never>;

export interface CommandArgs {
  connect: { url: string };
  disconnect: NoArgs;
  get_connection_status: NoArgs;
  get_broadcast_state: NoArgs;
  check_connection: { url: string };
  get_last_unsupported_version: NoArgs;
  refresh_composition: NoArgs;
  remove_all_ovrel_effects: NoArgs;
  get_composition_tree: NoArgs;
  get_available_effects: NoArgs;
  create_control: { name: string; effectUri: string; insertIndex?: number };
  delete_control: { controlId: string };
  rename_target: { controlId: string; newName: string };
  reset_control: { controlId: string };
  reorder_control: { controlId: string; newIndex: number };
  get_controls: NoArgs;
  add_target_to_control: { controlId: string; target: ControlTargetInput };
  remove_target_from_control: { controlId: string; targetResolumeId: number };
  get_config: NoArgs;
  save_config: { config: AppConfig };
  list_projects: NoArgs;
  create_project: { name: string };
  delete_project: { name: string };
  rename_project: { oldName: string; newName: string };
  duplicate_project: { source: string; newName: string };
  get_active_project: NoArgs;
  switch_project: { name: string };
  save_as_project: { name: string };
  list_adopt_candidates: NoArgs;
  adopt_control: { input: AdoptInput };
  release_control: { controlId: string };
  send_feedback: { name: string; email: string; feedback: string; includeLogs: boolean };
  open_settings_window: NoArgs;
}

export type CommandName = keyof typeof commandResults;
export type CommandResult<N extends CommandName> = v.InferOutput<(typeof commandResults)[N]>;
