// A user's action that the host refused: written to the console and shown, so it never looks done.
import { errorText } from "../text";
import { showErrorToast } from "./showErrorToast";

export const ACTION_ERROR_TOAST_ID = "action-error";

// `consoleText` ends in a colon, as every console line of a failure does; the notice's title drops it.
export function reportActionError(consoleText: string, error: unknown): void {
  console.error(consoleText, error);
  showErrorToast(ACTION_ERROR_TOAST_ID, consoleText.replace(/:$/, ""), errorText(error));
}
