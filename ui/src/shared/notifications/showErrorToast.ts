// The one way the pages raise a notice: an error that stays until dismissed, one per id.
import { toast } from "sonner";

export const CONNECTION_ERROR_TOAST_ID = "connection-error";

export function showErrorToast(id: string, title: string, description: string): void {
  toast.error(title, {
    id,
    description,
    duration: Number.POSITIVE_INFINITY,
    icon: null,
    action: { label: "Dismiss", onClick: () => toast.dismiss(id) },
  });
}

export function dismissToast(id: string): void {
  toast.dismiss(id);
}

export function unsupportedVersionText(current: string, minimum: string): string {
  return `Resolume ${current} is not supported. Ovrel requires Resolume ${minimum} or later.`;
}
