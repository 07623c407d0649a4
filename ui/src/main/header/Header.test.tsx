import { act, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeHost, settle } from "../../../tests/fakeHost";
import { resetStores } from "../../../tests/stores";
import { broadcastStore, connectionStore, initialBroadcastState } from "@/shared/stores";
import { Header } from "./Header";
import { SYNC_PAUSED_TEXT } from "./SyncPausedNotice";
import { finishingTurn } from "./useReloadSpinner";

const receiving = (on: boolean) =>
  act(() => broadcastStore.getState().setState({ ...initialBroadcastState, is_receiving: on, phase: on ? "receiving" : "idle" }));
const indicator = () => screen.getByRole("img", { name: /^(Connected|Connecting|Receiving|Disconnected)$/ }).getAttribute("aria-label");
const notice = () => screen.queryByRole("status", { name: SYNC_PAUSED_TEXT });
const advance = (ms: number) => act(() => vi.advanceTimersByTime(ms));

beforeEach(() => resetStores());

describe("the status indicator and the sync notice", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it.each([
    ["connected", "Connected"],
    ["connecting", "Connecting"],
    ["disconnected", "Disconnected"],
  ] as const)("shows %s as %s", (status, label) => {
    render(<Header />);
    act(() => connectionStore.getState().setStatus(status));
    expect(indicator()).toBe(label);
    expect(notice()).toBeNull();
  });

  it("holds a 100 ms broadcast for 600 ms, then fades the notice out over 300 ms", () => {
    render(<Header />);
    act(() => connectionStore.getState().setStatus("connected"));
    receiving(true);
    expect(indicator()).toBe("Receiving");
    expect(notice()?.textContent).toBe(SYNC_PAUSED_TEXT);
    advance(100);
    receiving(false);
    advance(499);
    expect(indicator()).toBe("Receiving");
    expect(notice()?.getAttribute("data-state")).toBe("open");
    advance(1);
    expect(indicator()).toBe("Connected");
    expect(notice()?.getAttribute("data-state")).toBe("closed");
    advance(299);
    expect(notice()).not.toBeNull();
    advance(1);
    expect(notice()).toBeNull();
  });

  it("shows the notice again when a broadcast starts during the fade", () => {
    render(<Header />);
    receiving(true);
    receiving(false);
    advance(600);
    receiving(true);
    advance(1000);
    expect(notice()?.getAttribute("data-state")).toBe("open");
  });

  it("keeps Receiving over a disconnection while held", () => {
    render(<Header />);
    act(() => connectionStore.getState().setStatus("connected"));
    receiving(true);
    receiving(false);
    act(() => connectionStore.getState().setStatus("disconnected"));
    expect(indicator()).toBe("Receiving");
    advance(500);
    expect(indicator()).toBe("Disconnected");
  });
});

describe("the Reload spinner's finishing turn", () => {
  it.each([
    [270, 500],
    [90, 1500],
    [0, 2000],
  ])("from %i degrees takes %i ms in 61 key frames, easing out to a full turn", (angle, duration) => {
    const turn = finishingTurn(angle);
    expect(turn.duration).toBeCloseTo(duration, 6);
    expect(turn.keyframes).toHaveLength(61);
    expect(turn.keyframes[0]).toEqual({ offset: 0, transform: `rotate(${angle}deg)` });
    expect(turn.keyframes[60]).toEqual({ offset: 1, transform: "rotate(360deg)" });
    const at = (k: number) => Number(/rotate\((.*)deg\)/.exec(String(turn.keyframes[k]!.transform))![1]);
    expect(at(31) - at(30)).toBeLessThan(at(1) - at(0));
  });
});

describe("the buttons", () => {
  it.each([
    ["Reload", "refresh_composition", "Failed to refresh controls:"],
    ["Settings", "open_settings_window", "Failed to open settings window:"],
  ])("%s writes its failure to the console", async (button, command, text) => {
    const host = installFakeHost();
    host.on(command, () => {
      throw "Connection: refused";
    });
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    render(<Header />);
    await userEvent.click(screen.getByRole("button", { name: button }));
    await settle(host);
    expect(host.invoked(command)).toHaveLength(1);
    expect(log).toHaveBeenCalledWith(text, "Connection: refused");
  });

  it("shows the version the host reports", async () => {
    const host = installFakeHost();
    host.version = "2.0.0-beta";
    render(<Header />);
    expect(await screen.findByText("2.0.0-beta")).toBeTruthy();
  });
});
