// A scripted stand-in for the desktop host, installed in the shape of the WebKit message handler
// `ovrelHost`. Plain script (no imports, no exports) so the page tests can inject it before any page code.
globalThis.installFakeHost = function installFakeHost(win, options) {
  options = options || {};
  var HOLD = { held: true };
  var clone = function (value) {
    return value === undefined ? null : JSON.parse(JSON.stringify(value));
  };
  var idleBroadcast = {
    phase: "idle",
    is_receiving: false,
    is_processing: false,
    receive_started_at_ms: null,
    processing_started_at_ms: null,
    active_broadcast_id: null,
    session_gen: 0,
  };

  var host = {
    HOLD: HOLD,
    windowLabel: options.windowLabel || "main",
    title: "",
    minSize: null,
    version: "1.1.1",
    config: options.config || {
      resolume_url: "ws://127.0.0.1:8080/api/v1",
      active_project: "Default",
      version: 1,
      recent_projects: [],
    },
    status: options.status || "disconnected",
    lastUnsupported: options.lastUnsupported || null,
    controls: options.controls || [],
    broadcast: options.broadcast || idleBroadcast,
    tree: options.tree || { name: "Composition", layers: [], layer_groups: [] },
    effects: options.effects || [],
    messages: [],
    open: [],
    counts: {},
    inFlight: 0,
    responders: {},

    // Every command call the page made, in order: [{command, args}].
    invoked: function (command) {
      return host.messages
        .filter(function (m) { return m.kind === "invoke" && (!command || m.command === command); })
        .map(function (m) { return { command: m.command, args: m.args }; });
    },
    on: function (command, responder) {
      host.responders[command] = responder;
    },
    hold: function (command) {
      host.responders[command] = function () { return HOLD; };
    },
    // The oldest held call of a command, taken off the open list.
    take: function (command) {
      for (var i = 0; i < host.open.length; i++) {
        if (!command || host.open[i].message.command === command || host.open[i].message.kind === command) {
          return host.open.splice(i, 1)[0];
        }
      }
      return undefined;
    },
    emit: function (event, payload) {
      if (!(host.counts[event] > 0)) return false;
      send({ kind: "event", event: event, payload: payload === undefined ? null : payload });
      return true;
    },
    setStatus: function (status) {
      host.status = status;
      host.emit("ovrel:connection-changed", { status: status });
    },
    // Hands the page a raw text as the host would, for replies the page must refuse.
    deliverRaw: function (text) {
      win.__ovrelReceive(text);
    },
  };

  function send(message) {
    win.__ovrelReceive(JSON.stringify(message));
  }

  function replyLater(message, outcome) {
    host.inFlight++;
    setTimeout(function () {
      host.inFlight--;
      var reply = { kind: "reply", callId: message.callId, pageLoadId: message.pageLoadId, ok: outcome.ok };
      if (outcome.ok) reply.value = outcome.value === undefined ? null : outcome.value;
      else reply.error = outcome.error;
      send(reply);
    }, 0);
  }

  function openCall(message) {
    var call = {
      message: message,
      args: message.args,
      reply: function (value, pageLoadId) {
        replyLater(pageLoadId ? Object.assign({}, message, { pageLoadId: pageLoadId }) : message, { ok: true, value: value });
      },
      fail: function (error) {
        replyLater(message, { ok: false, error: error });
      },
    };
    host.open.push(call);
    return call;
  }

  function settle(message, run) {
    var result;
    try {
      result = run();
    } catch (error) {
      replyLater(message, { ok: false, error: typeof error === "string" ? error : String(error) });
      return;
    }
    if (result === HOLD) {
      openCall(message);
      return;
    }
    Promise.resolve(result).then(
      function (value) { replyLater(message, { ok: true, value: value }); },
      function (error) { replyLater(message, { ok: false, error: typeof error === "string" ? error : String(error) }); },
    );
  }

  function findControl(id) {
    var control = host.controls.filter(function (c) { return c.id === id; })[0];
    if (!control) throw "Not found: Control not found: " + id;
    return control;
  }

  var createdControls = 0;

  var defaults = {
    get_config: function () { return clone(host.config); },
    save_config: function (args) { host.config = clone(args.config); return null; },
    get_connection_status: function () { return host.status; },
    get_last_unsupported_version: function () { return clone(host.lastUnsupported); },
    get_broadcast_state: function () { return clone(host.broadcast); },
    get_controls: function () { return clone(host.controls); },
    refresh_composition: function () { return clone(host.controls); },
    get_active_project: function () { return host.config.active_project || "Default"; },
    list_projects: function () { return [{ name: host.config.active_project || "Default", is_active: true }]; },
    get_composition_tree: function () { return clone(host.tree); },
    get_available_effects: function () { return clone(host.effects); },
    create_control: function (args) {
      var control = {
        id: "00000000-0000-4000-9000-" + String(++createdControls).padStart(12, "0"),
        name: args.name, effect_uri: args.effectUri, targets: [], order: host.controls.length, hidden_parameters: [],
      };
      host.controls.push(control);
      return { control: clone(control), parameter_metadata: [] };
    },
    delete_control: function (args) {
      host.controls = host.controls.filter(function (c) { return c.id !== args.controlId; });
      return null;
    },
    rename_target: function (args) {
      findControl(args.controlId).name = args.newName;
      return null;
    },
    reset_control: function (args) { return clone(findControl(args.controlId)); },
    reorder_control: function (args) {
      var control = findControl(args.controlId);
      host.controls.splice(host.controls.indexOf(control), 1);
      host.controls.splice(args.newIndex, 0, control);
      return null;
    },
    add_target_to_control: function (args) {
      var control = findControl(args.controlId);
      var existing = control.targets.filter(function (t) {
        return t.kind === args.target.kind && t.resolume_id === args.target.resolume_id;
      })[0];
      if (existing) existing.status = "linked";
      else control.targets.push({ kind: args.target.kind, resolume_id: args.target.resolume_id, effect_instance_id: 1, name: "", status: "linked" });
      return clone(control);
    },
    remove_target_from_control: function (args) {
      var control = findControl(args.controlId);
      control.targets = control.targets.filter(function (t) { return t.resolume_id !== args.targetResolumeId; });
      return clone(control);
    },
    open_settings_window: function () { return null; },
    connect: function () {
      host.setStatus("connecting");
      host.setStatus("connected");
      return null;
    },
    disconnect: function () { host.setStatus("disconnected"); return null; },
    send_feedback: function () { return null; },
    switch_project: function (args) { host.config.active_project = args.name; return null; },
    save_as_project: function (args) { host.config.active_project = args.name; return null; },
    create_project: function () { return null; },
    delete_project: function () { return null; },
    rename_project: function () { return null; },
    duplicate_project: function () { return null; },
  };

  function grantedToMainOnly(op) {
    return op === "setTitle" || op === "setMinSize";
  }

  win.webkit = win.webkit || {};
  win.webkit.messageHandlers = win.webkit.messageHandlers || {};
  win.webkit.messageHandlers.ovrelHost = {
    postMessage: function (text) {
      var message = JSON.parse(text);
      host.messages.push(message);
      if (message.kind === "invoke") {
        var responder = host.responders[message.command] || defaults[message.command];
        settle(message, function () {
          if (!responder) throw "Command " + message.command + " not found";
          return responder(message.args, host);
        });
      } else if (message.kind === "listen" || message.kind === "unlisten") {
        var responderL = host.responders[message.kind];
        var count = host.counts[message.event] || 0;
        host.counts[message.event] = message.kind === "listen" ? count + 1 : Math.max(0, count - 1);
        settle(message, function () {
          return responderL ? responderL(message, host) : null;
        });
      } else if (message.kind === "op") {
        settle(message, function () {
          if (grantedToMainOnly(message.op) && host.windowLabel !== "main") {
            throw "window." + message.op + " not allowed on window \"" + host.windowLabel + "\"";
          }
          if (message.op === "setTitle") host.title = message.title;
          else if (message.op === "setMinSize") host.minSize = { width: message.width, height: message.height };
          else if (message.op === "appVersion") return host.version;
          else throw "Unknown operation " + message.op;
          return null;
        });
      }
    },
  };
  win.__fakeHost = host;
  return host;
};
