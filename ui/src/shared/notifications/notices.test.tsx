import { act, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { StrictMode } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeHost, settle, type FakeHost } from "../../../tests/fakeHost";
import { resetStores } from "../../../tests/stores";
import { connectionStore } from "../stores/connectionStore";
import { Toaster, useConnectionLostToast, useUnsupportedVersionToast } from ".";

const LOST = "Disconnected from Resolume. Check that the WebServer is running.";
const TOO_OLD = "Resolume 7.21.1 is not supported. Ovrel requires Resolume 7.22.0 or later.";

function Page() {
  useConnectionLostToast();
  useUnsupportedVersionToast();
  return <Toaster />;
}

let host: FakeHost;
async function mount(options: Parameters<typeof installFakeHost>[0] = {}) {
  host = installFakeHost(options);
  const view = render(
    <StrictMode>
      <Page />
    </StrictMode>,
  );
  await settle(host);
  return view;
}
const setStatus = (status: "connected" | "connecting" | "disconnected") =>
  act(() => connectionStore.getState().setStatus(status));
const notices = () => document.querySelectorAll("[data-sonner-toast]:not([data-removed='true'])");

beforeEach(() => resetStores());

describe("the connection-lost notice", () => {
  it("appears when a working connection drops, stays, and leaves when connected again", async () => {
    await mount();
    setStatus("connected");
    setStatus("disconnected");
    expect(await screen.findByText("Connection lost")).toBeTruthy();
    expect(screen.getByText(LOST)).toBeTruthy();
    expect(screen.getByRole("button", { name: "Dismiss" })).toBeTruthy();
    expect(document.querySelector("[data-sonner-toast] [data-icon]")).toBeNull();
    expect(document.querySelector("[data-sonner-toast]")!.getAttribute("data-type")).toBe("error");

    setStatus("connected");
    await waitFor(() => expect(notices()).toHaveLength(0));
  });

  it.each<[string, ("connected" | "connecting" | "disconnected")[]]>([
    ["a failed attempt", ["connecting", "disconnected"]],
    ["a loss first reported as connecting", ["connected", "connecting", "disconnected"]],
    ["nothing but a disconnected page", ["disconnected"]],
  ])("does not appear for %s", async (_case, statuses) => {
    await mount();
    for (const status of statuses) setStatus(status);
    await settle();
    expect(screen.queryByText("Connection lost")).toBeNull();
  });

  it("has no time-out", async () => {
    await mount();
    vi.useFakeTimers();
    try {
      setStatus("connected");
      setStatus("disconnected");
      act(() => vi.advanceTimersByTime(10 * 60 * 1000));
      expect(screen.getByText("Connection lost")).toBeTruthy();
      expect(notices()).toHaveLength(1);
    } finally {
      vi.useRealTimers();
    }
  });

  it("goes when its Dismiss button is pressed", async () => {
    await mount();
    setStatus("connected");
    setStatus("disconnected");
    await userEvent.setup().click(await screen.findByRole("button", { name: "Dismiss" }));
    await waitFor(() => expect(notices()).toHaveLength(0));
  });
});

describe("the unsupported-version notice", () => {
  it("shows the host's report and keeps one notice for two reports", async () => {
    await mount();
    act(() => void host.emit("ovrel:unsupported-version", { current: "7.20.0", minimum: "7.22.0" }));
    act(() => void host.emit("ovrel:unsupported-version", { current: "7.21.1", minimum: "7.22.0" }));
    expect(await screen.findByText(TOO_OLD)).toBeTruthy();
    expect(screen.getByText("Unsupported Resolume version")).toBeTruthy();
    await waitFor(() => expect(notices()).toHaveLength(1));
  });

  it("shows a version the host stored before the page opened, and subscribes once per mount", async () => {
    await mount({ lastUnsupported: { current: "7.21.1", minimum: "7.22.0" } });
    expect(await screen.findByText(TOO_OLD)).toBeTruthy();
    expect(host.counts["ovrel:unsupported-version"]).toBe(1);
  });

  it("is replaced by a connection that succeeds, as both share one id", async () => {
    await mount({ lastUnsupported: { current: "7.21.1", minimum: "7.22.0" } });
    await screen.findByText(TOO_OLD);
    setStatus("connected");
    await waitFor(() => expect(notices()).toHaveLength(0));
  });

  it("ends its subscription when the page goes", async () => {
    const view = await mount();
    view.unmount();
    await settle(host);
    expect(host.counts["ovrel:unsupported-version"]).toBe(0);
  });
});
