// Every place where a command's answer carries state that the host's events also keep: events reported
// between the call and its answer, in each order, stand; the answer fills in only what no event changed.
import { act, fireEvent, render, renderHook, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeHost, settle, type FakeHost, type OpenCall } from "../../../tests/fakeHost";
import { control, resetStores, target } from "../../../tests/stores";
import type { Control } from "@/shared/bridge";
import { useConnectionStatusSync } from "@/shared/hooks/useConnectionStatusSync";
import { Toaster, useUnsupportedVersionToast } from "@/shared/notifications";
import { broadcastStore, connectionStore, controlsStore, projectStore } from "@/shared/stores";
import { ControlList } from "../controls/ControlList";
import { MainDragAndDrop } from "../dnd/MainDragAndDrop";
import { targetDragData } from "../dnd/dragData";
import { dropTargetOnControl } from "../dnd/drop";
import { loadAtStartup, loadBroadcastSnapshot, subscribeMainEvents } from "./useMainEventWiring";

type Event = [name: string, payload: unknown];
const synced = (controls: Control[]): Event => ["ovrel:controls-synced", controls];
const updated = (c: Control): Event => ["ovrel:control-updated", c];
const created = (c: Control): Event => ["ovrel:control-created", c];
const deleted = (id: string): Event => ["ovrel:control-deleted", { id }];

const layers = (...ids: number[]) => ids.map((id) => target("layer", id));
const A = (...ids: number[]) => control("a", "A", layers(...ids));
const B = (...ids: number[]) => control("b", "B", layers(...ids));
const C = control("c", "C");
// "id:targets" per Control the page shows; a target not yet linked carries a "?".
const describeControl = (c: Control) =>
  `${c.id}:${c.targets.map((t) => `${t.resolume_id}${t.status === "linked" ? "" : "?"}`).join(",")}`;
const shownControls = () => controlsStore.getState().renderableControls.map(describeControl);

let host: FakeHost;
let page: AbortController;

beforeEach(() => {
  resetStores();
  page = new AbortController();
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => page.abort());

// The main page as it follows the host, without its start-up questions.
async function mainPage() {
  host = installFakeHost();
  await subscribeMainEvents(page.signal);
}

const emit = (events: Event[]) => act(() => events.forEach(([name, payload]) => void host.emit(name, payload)));

// Sends the call with `command` held, reports `between` while it is out, then lets `answer` reach the page.
async function answerAfter(command: string, start: () => Promise<unknown> | void, between: Event[], answer: (call: OpenCall) => void) {
  host.hold(command);
  const running = Promise.resolve(start()).catch(() => {});
  await act(() => settle(host));
  emit(between);
  const call = host.take(command);
  expect(call, `${command} was not sent`).toBeDefined();
  act(() => answer(call!));
  await act(() => settle(host));
  await running;
}

describe("a Control list answered", () => {
  const answer = [A(1, 2), B()];
  const places: [string, { command: string; shown: Control[]; start: () => Promise<unknown> }][] = [
    ["Reload", { command: "refresh_composition", shown: [A(1), B()], start: () => controlsStore.getState().refreshControls() }],
    [
      "a refused reorder's reload",
      {
        command: "get_controls",
        shown: [A(1), B()],
        start: () => {
          host.on("reorder_control", () => {
            throw "Not found: Control not found: b";
          });
          return controlsStore.getState().reorderControl("b", 0);
        },
      },
    ],
    ["start-up", { command: "get_controls", shown: [], start: () => loadAtStartup(page.signal) }],
  ];
  // Each case: what is reported before the call, between the call and its answer, and the list then shown.
  const cases: [string, Event[], Event[], string[]][] = [
    ["nothing reported", [], [], ["a:1,2", "b:"]],
    ["a list reported before the call", [synced([A(1), B(), C])], [], ["a:1,2", "b:"]],
    [
      "its own list, a target added, the next broadcast",
      [],
      [synced([A(1, 2), B()]), updated(A(1, 2, 3)), synced([A(1, 2, 3), B()])],
      ["a:1,2,3", "b:"],
    ],
    ["a broadcast, then a target added", [], [synced([A(1, 2), B()]), updated(A(1, 2, 3))], ["a:1,2,3", "b:"]],
    ["a target added, then a broadcast without it", [], [updated(A(1, 2, 3)), synced([A(1, 2), B()])], ["a:1,2", "b:"]],
    ["a target added only", [], [updated(A(1, 2, 3))], ["a:1,2,3", "b:"]],
    ["a Control deleted", [], [deleted("b")], ["a:1,2"]],
    ["a Control created", [], [created(C)], ["a:1,2", "b:", "c:"]],
    ["a Control changed, then deleted", [], [updated(B(4)), deleted("b")], ["a:1,2"]],
  ];

  describe.each(places)("by %s", (_place, { command, shown, start }) => {
    it.each(cases)("with %s", async (_case, before, between, expected) => {
      await mainPage();
      emit([...(shown.length > 0 ? [synced(shown)] : []), ...before]);
      await answerAfter(command, start, between, (call) => call.reply(answer));
      expect(shownControls()).toEqual(expected);
    });
  });
});

describe("a Control answered", () => {
  const reapplied = (kind: "linked" | "effect_missing", ...more: number[]) =>
    control("a", "A", [{ ...target("clip", 7, kind), name: "" }, ...layers(...more)]);
  const card = () => screen.getByLabelText("A", { selector: "[data-slot=frame]" });
  const pressOnRow = (button: string, row: number) => () => {
    render(
      <MainDragAndDrop>
        <ControlList />
      </MainDragAndDrop>,
    );
    fireEvent.click(within(card()).getByText("A"));
    fireEvent.click(within(within(card()).getAllByRole("listitem")[row]!).getByRole("button", { name: button }));
  };
  const places: [string, { command: string; shown: Control; answer: Control; newer: Control; start: () => Promise<unknown> | void }][] = [
    ["Reset", { command: "reset_control", shown: A(1, 2), answer: A(), newer: A(5), start: () => controlsStore.getState().resetControl("a") }],
    [
      "a drop on the card",
      {
        command: "add_target_to_control",
        shown: A(1),
        answer: A(1, 2),
        newer: A(1, 2, 3),
        start: () => dropTargetOnControl("a", targetDragData("layer", 2, "Layer 2")),
      },
    ],
    ["Remove target", { command: "remove_target_from_control", shown: A(1, 2), answer: A(1), newer: A(1, 3), start: pressOnRow("Remove target", 1) }],
    [
      "Reapply target",
      {
        command: "add_target_to_control",
        shown: reapplied("effect_missing"),
        answer: reapplied("linked"),
        newer: reapplied("linked", 8),
        start: pressOnRow("Reapply target", 0),
      },
    ],
  ];
  type Outcome = "the answer's" | "the event's" | "the answer's, beside the other" | "gone";
  // Each case: what is reported before the call, and between the call and its answer.
  const cases: [string, (shown: Control) => Event[], (newer: Control) => Event[], Outcome][] = [
    ["nothing reported", () => [], () => [], "the answer's"],
    ["it reported before the call", (shown) => [updated(shown)], () => [], "the answer's"],
    ["it updated", () => [], (newer) => [updated(newer)], "the event's"],
    ["a list reported", () => [], (newer) => [synced([newer, B()])], "the event's"],
    ["another Control updated", () => [], () => [updated(B(9))], "the answer's, beside the other"],
    ["it deleted", () => [], () => [deleted("a")], "gone"],
  ];

  describe.each(places)("by %s", (_place, { command, shown, answer, newer, start }) => {
    it.each(cases)("with %s", async (_case, before, between, outcome) => {
      await mainPage();
      emit([synced([shown, B()]), ...before(shown)]);
      await answerAfter(command, start, between(newer), (call) => call.reply(answer));
      const expected = {
        "the answer's": [describeControl(answer), "b:"],
        "the event's": [describeControl(newer), "b:"],
        "the answer's, beside the other": [describeControl(answer), "b:9"],
        gone: ["b:"],
      }[outcome];
      expect(shownControls()).toEqual(expected);
      expect(controlsStore.getState().pendingTargetAdds.size).toBe(0);
    });
  });
});

describe("a state answered", () => {
  const broadcast = (receiving: boolean) => ({
    phase: receiving ? "receiving" : "idle",
    is_receiving: receiving,
    is_processing: false,
    receive_started_at_ms: receiving ? 1 : null,
    processing_started_at_ms: null,
    active_broadcast_id: receiving ? 3 : null,
    session_gen: 1,
  });
  const status = (value: string): Event => ["ovrel:connection-changed", { status: value }];
  const switched = (name: string): Event => ["ovrel:project-switched", name];
  const statusNow = () => connectionStore.getState().status;
  const projectNow = () => projectStore.getState().activeProject;
  const noticeNow = () => document.querySelector("[data-sonner-toast] [data-description]")?.textContent ?? null;

  function Notices() {
    useUnsupportedVersionToast();
    return <Toaster />;
  }

  interface Place {
    command: string;
    // A hook of its own follows the host here, not the main page's handlers.
    alone?: true;
    start: () => Promise<unknown> | void;
    reply: (call: OpenCall) => void;
    event: Event;
    shown: () => unknown;
    fromAnswer: unknown;
    fromEvent: unknown;
  }
  const places: [string, Place][] = [
    [
      "the broadcast snapshot at start-up",
      {
        command: "get_broadcast_state",
        start: () => loadBroadcastSnapshot(page.signal),
        reply: (call) => call.reply(broadcast(false)),
        event: ["ovrel:broadcast-state", broadcast(true)],
        shown: () => broadcastStore.getState().state.is_receiving,
        fromAnswer: false,
        fromEvent: true,
      },
    ],
    [
      "the open project at start-up",
      {
        command: "get_active_project",
        start: () => loadAtStartup(page.signal),
        reply: (call) => call.reply("Show A"),
        event: switched("Show B"),
        shown: projectNow,
        fromAnswer: "Show A",
        fromEvent: "Show B",
      },
    ],
    [
      "a project switch",
      {
        command: "switch_project",
        start: () => projectStore.getState().switchProject("Show A"),
        reply: (call) => call.reply(null),
        event: switched("Show B"),
        shown: projectNow,
        fromAnswer: "Show A",
        fromEvent: "Show B",
      },
    ],
    [
      "Save As",
      {
        command: "save_as_project",
        start: () => projectStore.getState().saveAsProject("Show A"),
        reply: (call) => call.reply(null),
        event: switched("Show B"),
        shown: projectNow,
        fromAnswer: "Show A",
        fromEvent: "Show B",
      },
    ],
    [
      "the connection status at start-up",
      {
        command: "get_connection_status",
        start: () => loadAtStartup(page.signal),
        reply: (call) => call.reply("connected"),
        event: status("disconnected"),
        shown: statusNow,
        fromAnswer: "connected",
        fromEvent: "disconnected",
      },
    ],
    [
      "Connect",
      {
        command: "connect",
        start: () => connectionStore.getState().connect(),
        reply: (call) => call.reply(null),
        event: status("disconnected"),
        shown: statusNow,
        fromAnswer: "connected",
        fromEvent: "disconnected",
      },
    ],
    [
      "a refused Connect",
      {
        command: "connect",
        start: () => connectionStore.getState().connect(),
        reply: (call) => call.fail("Connection: Already connected or connecting"),
        event: status("connecting"),
        shown: statusNow,
        fromAnswer: "disconnected",
        fromEvent: "connecting",
      },
    ],
    [
      "Disconnect",
      {
        command: "disconnect",
        start: () => connectionStore.getState().disconnect(),
        reply: (call) => call.reply(null),
        event: status("connecting"),
        shown: statusNow,
        fromAnswer: "disconnected",
        fromEvent: "connecting",
      },
    ],
    [
      "the settings page's status",
      {
        command: "get_connection_status",
        alone: true,
        start: () => void renderHook(() => useConnectionStatusSync()),
        reply: (call) => call.reply("connected"),
        event: status("disconnected"),
        shown: statusNow,
        fromAnswer: "connected",
        fromEvent: "disconnected",
      },
    ],
    [
      "the unsupported-version notice",
      {
        command: "get_last_unsupported_version",
        alone: true,
        start: () => void render(<Notices />),
        reply: (call) => call.reply({ current: "7.20.0", minimum: "7.22.0" }),
        event: ["ovrel:unsupported-version", { current: "7.21.1", minimum: "7.22.0" }],
        shown: noticeNow,
        fromAnswer: "Resolume 7.20.0 is not supported. Ovrel requires Resolume 7.22.0 or later.",
        fromEvent: "Resolume 7.21.1 is not supported. Ovrel requires Resolume 7.22.0 or later.",
      },
    ],
  ];
  const orders = ["none", "before the call", "between the call and its answer", "after the answer"] as const;
  // A hook subscribes and asks in one go: nothing can be reported before its call.
  const cases = places.flatMap(([name, place]) =>
    orders.filter((order) => order !== "before the call" || !place.alone).map((order) => [name, order, place] as const),
  );

  it.each(cases)("%s, with an event %s", async (name, order, place) => {
    if (place.alone) host = installFakeHost();
    else await mainPage();
    if (order === "before the call") emit([place.event]);
    await answerAfter(place.command, place.start, order === "between the call and its answer" ? [place.event] : [], place.reply);
    if (order === "after the answer") emit([place.event]);
    await act(() => settle(host));
    const eventStands = order === "between the call and its answer" || order === "after the answer";
    expect(place.shown(), name).toEqual(eventStands ? place.fromEvent : place.fromAnswer);
  });
});
