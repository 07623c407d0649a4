import { act, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeHost, settle, type FakeHost } from "../../tests/fakeHost";
import { resetStores } from "../../tests/stores";
import { connectionStore } from "@/shared/stores/connectionStore";
import { SettingsApp } from "./SettingsApp";

let host: FakeHost;
const user = () => userEvent.setup();
const port = () => screen.getByLabelText("Server Port") as HTMLInputElement;
const address = () => screen.getByLabelText("Server Address") as HTMLInputElement;
const savedUrls = () => host.invoked("save_config").map((c) => (c.args.config as { resolume_url: string }).resolume_url);

async function openSettings(options: Parameters<typeof installFakeHost>[0] = {}) {
  host = installFakeHost({ windowLabel: "settings", ...options });
  render(<SettingsApp />);
  await settle(host);
}

beforeEach(() => resetStores());

describe("the settings page", () => {
  it("opens on Webserver with the saved address and the host's status", async () => {
    await openSettings({ status: "connected", config: { resolume_url: "wss://[::1]:9000/api/v1" } });
    expect(screen.getByRole("tab", { name: "Webserver" }).getAttribute("aria-selected")).toBe("true");
    expect(port().value).toBe("9000");
    expect(address().value).toBe("::1");
    expect((screen.getByLabelText("Status") as HTMLInputElement).value).toBe("Connected");
    expect(connectionStore.getState()).toMatchObject({ scheme: "wss", address: "::1", port: "9000", connectionEpoch: 0 });
  });

  it("follows the host's status changes", async () => {
    await openSettings();
    act(() => host.setStatus("connecting"));
    expect((screen.getByLabelText("Status") as HTMLInputElement).value).toBe("Connecting");
    expect(screen.getByRole("button", { name: "Connecting..." }).hasAttribute("disabled")).toBe(true);
    act(() => host.setStatus("connected"));
    expect(screen.getByRole("button", { name: "Connect" }).hasAttribute("disabled")).toBe(true);
    act(() => host.setStatus("disconnected"));
    expect(screen.getByRole("button", { name: "Connect" }).hasAttribute("disabled")).toBe(false);
    // Each reported change moves the epoch, so an answer asked for before it is not applied over it.
    expect(connectionStore.getState().connectionEpoch).toBe(3);
  });

  it("shows empty fields when the configuration cannot be read", async () => {
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    host = installFakeHost({ windowLabel: "settings" });
    host.on("get_config", () => {
      throw "IO: permission denied";
    });
    render(<SettingsApp />);
    await settle(host);
    expect(port().value).toBe("");
    expect(port().placeholder).toBe("8080");
    expect(address().placeholder).toBe("127.0.0.1");
    expect(log).toHaveBeenCalledWith("Failed to load config:", "IO: permission denied");
  });
});

describe("leaving a Webserver field", () => {
  it.each([
    ["a privileged port", "port", "443", "ws://127.0.0.1:443/api/v1", "Privileged port — may require elevated permissions."],
    ["a port with blanks", "port", " 8080 ", "ws://127.0.0.1:8080/api/v1", null],
    ["a hexadecimal port", "port", "0x1F90", "ws://127.0.0.1:8080/api/v1", null],
    ["an IPv6 address", "address", "::1", "ws://[::1]:8080/api/v1", null],
    ["a host name", "address", "studio-pc", "ws://studio-pc:8080/api/v1", null],
  ])("saves %s", async (_case, field, text, url, note) => {
    await openSettings();
    const input = field === "port" ? port() : address();
    await user().clear(input);
    await user().type(input, text);
    await user().tab();
    await settle(host);
    expect(savedUrls()).toEqual([url]);
    expect(host.config).toMatchObject({ resolume_url: url, active_project: "Default" });
    if (note) expect(screen.getByText(note)).toBeTruthy();
    expect(connectionStore.getState().address).toBe(field === "address" ? text : "127.0.0.1");
  });

  it.each([
    ["an empty port", "port", "", "Port is required."],
    ["a port of letters", "port", "abc", "Port must be a number."],
    ["an address with a blank", "address", " 127.0.0.1", "Must be a valid IPv4, IPv6 address, or hostname."],
  ])("refuses %s with its message and saves nothing", async (_case, field, text, message) => {
    await openSettings();
    const input = field === "port" ? port() : address();
    await user().clear(input);
    if (text) await user().type(input, text);
    await user().tab();
    await settle(host);
    expect(screen.getByRole("alert").textContent).toBe(message);
    expect(input.getAttribute("aria-invalid")).toBe("true");
    expect(savedUrls()).toEqual([]);
  });

  it("saves only while both fields are valid, leaving the other's message alone", async () => {
    await openSettings();
    await user().clear(address());
    await user().type(address(), "studio.");
    await user().click(port());
    await user().clear(port());
    await user().type(port(), "9000");
    await user().tab();
    await settle(host);
    expect(savedUrls()).toEqual([]);
    expect(screen.getByRole("alert").textContent).toBe("Must be a valid IPv4, IPv6 address, or hostname.");

    await user().clear(address());
    await user().type(address(), "studio");
    await user().tab();
    await settle(host);
    expect(savedUrls()).toEqual(["ws://studio:9000/api/v1"]);
  });

  it("keeps a stored secure scheme in every save", async () => {
    await openSettings({ config: { resolume_url: "wss://h:443/api/v1" } });
    expect(port().value).toBe("443");
    await user().clear(port());
    await user().type(port(), "9443");
    await user().tab();
    await settle(host);
    expect(savedUrls()).toEqual(["wss://h:9443/api/v1"]);
  });

  it("reports a failed save only on the console and keeps the earlier address", async () => {
    await openSettings();
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    host.on("save_config", () => {
      throw "IO: disk full";
    });
    await user().clear(port());
    await user().type(port(), "9000");
    await user().tab();
    await settle(host);
    expect(log).toHaveBeenCalledWith("Failed to save webserver config:", "IO: disk full");
    expect(connectionStore.getState().port).toBe("8080");
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("finishes a save begun by leaving for the other tab", async () => {
    await openSettings();
    host.hold("save_config");
    await user().clear(port());
    await user().type(port(), "9000");
    await user().click(screen.getByRole("tab", { name: "Feedback" }));
    await settle(host);
    expect(screen.queryByLabelText("Server Port")).toBeNull();
    const held = host.take("save_config")!;
    host.config = held.args!.config as Record<string, unknown>;
    held.reply(null);
    await settle(host);
    expect(connectionStore.getState().port).toBe("9000");
    await user().click(screen.getByRole("tab", { name: "Webserver" }));
    await settle(host);
    expect(port().value).toBe("9000");
  });
});

describe("Connect", () => {
  it("connects with the saved address when Enter is pressed before the field is left", async () => {
    await openSettings();
    await user().clear(port());
    await user().type(port(), "9000{Enter}");
    await settle(host);
    expect(host.invoked("connect")[0]!.args).toEqual({ url: "ws://127.0.0.1:8080/api/v1" });
    expect((screen.getByLabelText("Status") as HTMLInputElement).value).toBe("Connected");
  });

  it.each([
    ["a version refusal", "UNSUPPORTED_VERSION: Resolume 7.21.1 is not supported. Ovrel requires Resolume 7.22.0 or later.", null],
    ["any other refusal", "Connection: Connection timed out (5s)", "Failed to connect"],
  ])("shows the right text for %s", async (_case, error, line) => {
    await openSettings();
    host.on("connect", () => {
      throw error;
    });
    await user().click(screen.getByRole("button", { name: "Connect" }));
    await settle(host);
    expect(screen.queryByRole("alert")?.textContent ?? null).toBe(line);
    if (!line) expect(await screen.findByText("Unsupported Resolume version")).toBeTruthy();
    expect((screen.getByLabelText("Status") as HTMLInputElement).value).toBe("Disconnected");
  });

  it("ignores a submit during an input-method composition", async () => {
    await openSettings();
    const { fireEvent } = await import("@testing-library/react");
    fireEvent.compositionStart(port());
    fireEvent.submit(port().form!);
    fireEvent.keyDown(port(), { key: "Enter", keyCode: 229 });
    await settle(host);
    expect(host.invoked("connect")).toEqual([]);
    fireEvent.compositionEnd(port());
    fireEvent.submit(port().form!);
    await settle(host);
    expect(host.invoked("connect")).toHaveLength(1);
  });
});

describe("the Feedback tab", () => {
  const openFeedback = async () => {
    await openSettings();
    await user().click(screen.getByRole("tab", { name: "Feedback" }));
  };
  const field = (label: string) => screen.getByRole("textbox", { name: label }) as HTMLInputElement;
  const fill = async () => {
    await user().type(field("Your Name"), "Ana");
    await user().type(field("Email Address"), "ana@studio.example");
    await user().type(field("Feedback"), "Line one{Enter}line two");
  };

  it("names every empty field and sends nothing", async () => {
    await openFeedback();
    await user().click(screen.getByRole("button", { name: "Send" }));
    expect(screen.getAllByRole("alert").map((a) => a.textContent)).toEqual([
      "Name is required.",
      "Email is required.",
      "Feedback is required.",
    ]);
    expect(host.invoked("send_feedback")).toEqual([]);
  });

  it("sends with the logs, empties the form and thanks until the tab is left", async () => {
    await openFeedback();
    await fill();
    await user().click(screen.getByRole("checkbox", { name: "Include logs" }));
    host.hold("send_feedback");
    await user().type(field("Your Name"), "{Enter}");
    await settle(host);
    expect(screen.getByRole("button", { name: "Sending..." }).hasAttribute("disabled")).toBe(true);
    expect(field("Your Name").readOnly).toBe(true);
    expect(host.invoked("send_feedback")[0]!.args).toEqual({
      name: "Ana",
      email: "ana@studio.example",
      feedback: "Line one\nline two",
      includeLogs: true,
    });
    host.take("send_feedback")!.reply(null);
    await settle(host);
    expect(field("Your Name").value).toBe("");
    expect(field("Feedback").value).toBe("");
    expect(screen.getByRole("checkbox", { name: "Include logs" }).getAttribute("aria-checked")).toBe("false");
    await user().type(field("Your Name"), "B");
    expect(screen.getByText("Thank you for your feedback!")).toBeTruthy();

    await user().click(screen.getByRole("tab", { name: "Webserver" }));
    await user().click(screen.getByRole("tab", { name: "Feedback" }));
    expect(screen.queryByText("Thank you for your feedback!")).toBeNull();
    expect(field("Your Name").value).toBe("");
  });

  it("keeps the values after a failed send and drops the failure at the next edit", async () => {
    await openFeedback();
    host.on("send_feedback", () => {
      throw "Failed to send feedback. Please try again later.";
    });
    await fill();
    await user().click(screen.getByRole("button", { name: "Send" }));
    await settle(host);
    expect(screen.getByRole("alert").textContent).toBe("Failed to send feedback. Please try again later.");
    expect(field("Your Name").value).toBe("Ana");
    await user().type(field("Email Address"), "m");
    expect(screen.queryByRole("alert")).toBeNull();
  });
});
