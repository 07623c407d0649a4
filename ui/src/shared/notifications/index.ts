// Notices shared by both pages.
export { Toaster } from "./Toaster";
export { CONNECTION_ERROR_TOAST_ID, dismissToast, showErrorToast, unsupportedVersionText } from "./showErrorToast";
export { useConnectionLostToast } from "./useConnectionLostToast";
export { useUnsupportedVersionToast } from "./useUnsupportedVersionToast";
