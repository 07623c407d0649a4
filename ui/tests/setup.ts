// Every unit test starts outside the host, with no window or notice left over from the one before.
import { cleanup } from "@testing-library/react";
import { toast } from "sonner";
import { afterEach } from "vitest";

afterEach(() => {
  if (typeof window === "undefined") return;
  cleanup();
  toast.dismiss();
  delete window.webkit;
});
