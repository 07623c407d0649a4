import { render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeHost, settle, type FakeHost } from "../../../tests/fakeHost";
import { resetStores } from "../../../tests/stores";
import { Toaster } from "../notifications";
import { saveResolumeUrl } from "./configWrites";
import { connectionStore } from "./connectionStore";

const store = () => connectionStore.getState();
let host: FakeHost;

beforeEach(() => {
  resetStores();
  host = installFakeHost({
    config: { resolume_url: "ws://127.0.0.1:8080/api/v1", active_project: "Show", version: 1, recent_projects: ["Show"], extra: 1 },
  });
});

describe("connect", () => {
  it("connects to the stored address and saves it, keeping every other setting", async () => {
    store().setAddressFromUrl("wss://[::1]:9000/api/v1");
    host.hold("connect");
    const connecting = store().connect();
    expect(store().status).toBe("connecting");
    await settle(host);
    host.take("connect")!.reply(null);
    await connecting;
    expect(store().status).toBe("connected");
    expect(host.invoked("connect")[0]!.args).toEqual({ url: "wss://[::1]:9000/api/v1" });
    expect(host.config).toEqual({
      resolume_url: "wss://[::1]:9000/api/v1",
      active_project: "Show",
      version: 1,
      recent_projects: ["Show"],
      extra: 1,
    });
  });

  it.each([
    ["done", "ws://127.0.0.1:9000/api/v1"],
    ["refused", "ws://127.0.0.1:8080/api/v1"],
  ])("waits for a save under way (%s), connects to the address stored, and writes it last", async (outcome, used) => {
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    store().setAddressFromUrl("ws://127.0.0.1:8080/api/v1");
    host.hold("save_config");
    const saving = store().saveAddress("ws://127.0.0.1:9000/api/v1").catch(() => {});
    const connecting = store().connect();
    await settle(host);
    expect(store().status).toBe("connecting");
    expect(host.invoked("connect")).toEqual([]);
    const first = host.take("save_config")!;
    if (outcome === "done") first.reply(null);
    else first.fail("IO: disk full");
    await saving;
    await settle(host);
    expect(host.invoked("connect").map((c) => c.args.url)).toEqual([used]);
    host.take("save_config")!.reply(null);
    await connecting;
    const written = host.invoked("save_config").map((c) => (c.args.config as { resolume_url: string }).resolume_url);
    expect(written.at(-1)).toBe(used);
    expect(log).not.toHaveBeenCalled();
  });

  it("still succeeds when the save after connecting fails", async () => {
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    host.on("save_config", () => {
      throw "IO: disk full";
    });
    await store().connect();
    expect(store().status).toBe("connected");
    expect(log).toHaveBeenCalledWith("Failed to save config after successful connection", "IO: disk full");
  });

  it.each([
    ["a version refusal", "UNSUPPORTED_VERSION: Resolume 7.21.1 is not supported. Ovrel requires Resolume 7.22.0 or later.", true],
    ["any other refusal", "Connection: Connection timed out (5s)", false],
  ])("hands %s back unchanged, disconnected", async (_case, error, notice) => {
    render(<Toaster />);
    host.on("connect", () => {
      throw error;
    });
    await expect(store().connect()).rejects.toBe(error);
    expect(store().status).toBe("disconnected");
    expect(host.invoked("save_config")).toEqual([]);
    if (notice) {
      expect(await screen.findByText("Unsupported Resolume version")).toBeTruthy();
      expect(screen.getByText("Resolume 7.21.1 is not supported. Ovrel requires Resolume 7.22.0 or later.")).toBeTruthy();
    } else {
      await settle(host);
      expect(screen.queryByText("Unsupported Resolume version")).toBeNull();
    }
  });

  it("disconnects even when the host refuses, and passes the refusal on", async () => {
    store().setStatus("connected");
    host.on("disconnect", () => {
      throw "Internal: oops";
    });
    await expect(store().disconnect()).rejects.toBe("Internal: oops");
    expect(store().status).toBe("disconnected");
  });

  it("raises the epoch only for a reported change, not for a status set by the page", () => {
    store().setStatus("connected");
    store().applyConnectionChanged("disconnected");
    expect(store()).toMatchObject({ status: "disconnected", connectionEpoch: 1 });
  });
});

describe("configuration writes", () => {
  it("run one after another, so the later address lands last", async () => {
    host.hold("save_config");
    const first = saveResolumeUrl("ws://first:1/api/v1");
    const second = saveResolumeUrl("ws://second:2/api/v1");
    await settle(host);
    expect(host.invoked().map((c) => c.command)).toEqual(["get_config", "save_config"]);
    host.take("save_config")!.reply(null);
    await first;
    await settle(host);
    const secondSave = host.take("save_config")!;
    expect((secondSave.args!.config as { resolume_url: string }).resolume_url).toBe("ws://second:2/api/v1");
    secondSave.reply(null);
    await second;
  });

  it("go on after a failed one", async () => {
    host.on("get_config", () => {
      throw "IO: unreadable";
    });
    await expect(saveResolumeUrl("ws://a:1/api/v1")).rejects.toBe("IO: unreadable");
    host.on("get_config", () => ({ resolume_url: "x" }));
    await saveResolumeUrl("ws://b:2/api/v1");
    expect(host.config).toEqual({ resolume_url: "ws://b:2/api/v1" });
  });
});
