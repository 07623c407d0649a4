// The bar above the panels: connection state, product and version, the sync notice, Reload and Settings.
import { RefreshIcon, Settings01Icon } from "@hugeicons/core-free-icons";
import { HugeiconsIcon } from "@hugeicons/react";
import { useEffect, useState } from "react";
import { getAppVersion, invokeCommand, type ConnectionStatus } from "@/shared/bridge";
import { appName } from "@/shared/app";
import { Badge, Button, cn } from "@/shared/kit";
import { useBroadcastView, useConnectionStore, useControlsStore, controlsStore } from "@/shared/stores";
import { PulseRing } from "./PulseRing";
import { SyncPausedNotice } from "./SyncPausedNotice";
import { useHeldFlag } from "./useHeldFlag";
import { useMediaQuery } from "./useMediaQuery";
import { useReloadSpinner } from "./useReloadSpinner";

const RECEIVING_HOLD_MS = 500;

type IndicatorKey = ConnectionStatus | "receiving";

interface Ring {
  colour: string;
  periodMs: number;
}

const indicators: Record<IndicatorKey, { dot: string; ring: Ring | null; label: string }> = {
  connected: { dot: "bg-green-500", ring: { colour: "bg-green-400", periodMs: 1000 }, label: "Connected" },
  connecting: { dot: "bg-yellow-500", ring: null, label: "Connecting" },
  receiving: { dot: "bg-yellow-500", ring: { colour: "bg-yellow-400", periodMs: 400 }, label: "Receiving" },
  disconnected: { dot: "bg-red-500", ring: null, label: "Disconnected" },
};

export function indicatorKey(status: ConnectionStatus, receivingHeld: boolean): IndicatorKey {
  return receivingHeld ? "receiving" : status;
}

function StatusIndicator({ indicator }: { indicator: IndicatorKey }) {
  const { dot, ring, label } = indicators[indicator];
  return (
    <span
      role="img"
      aria-label={label}
      title={label}
      data-indicator={indicator}
      className="relative flex size-4 shrink-0 items-center justify-center"
    >
      {ring && <PulseRing periodMs={ring.periodMs} className={ring.colour} />}
      <span className={cn("relative inline-flex size-2 rounded-full", dot)} />
    </span>
  );
}

function useAppVersion(): string | null {
  const [version, setVersion] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    getAppVersion().then(
      (text) => live && setVersion(text),
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);
  return version;
}

function reload() {
  controlsStore
    .getState()
    .refreshControls()
    .catch((error: unknown) => console.error("Failed to refresh controls:", error));
}

function openSettings() {
  invokeCommand("open_settings_window").catch((error: unknown) => console.error("Failed to open settings window:", error));
}

export function Header() {
  const status = useConnectionStore((state) => state.status);
  const { isReceiving } = useBroadcastView();
  const syncing = useControlsStore((state) => state.syncCount > 0);
  const receivingHeld = useHeldFlag(isReceiving, RECEIVING_HOLD_MS);
  const compact = useMediaQuery("(max-width: 499px)");
  const wrapping = useMediaQuery("(max-width: 380px)");
  const spinner = useReloadSpinner(syncing);
  const version = useAppVersion();

  return (
    <header
      data-layout={wrapping ? "wrapping" : compact ? "compact" : "wide"}
      className={cn(
        "flex shrink-0 items-center rounded-xl bg-card p-2 ring-1 ring-foreground/10",
        wrapping ? "flex-wrap gap-2" : "gap-4",
      )}
    >
      <div className="flex min-w-0 items-center gap-2">
        <StatusIndicator indicator={indicatorKey(status, receivingHeld)} />
        <h1 className="text-base font-semibold">{appName}</h1>
        {version !== null && (
          <Badge variant="secondary" className="font-mono">
            {version}
          </Badge>
        )}
      </div>
      {!wrapping && <div className="flex-1" />}
      <div className={cn("flex min-w-0 items-center gap-4", wrapping && "ml-auto")}>
        <SyncPausedNotice active={receivingHeld} compact={compact} />
        <div className="flex items-center gap-2">
          <Button variant="outline" size={compact ? "icon-sm" : "sm"} aria-label="Reload" title={compact ? "Reload" : undefined} onClick={reload}>
            <span ref={spinner} data-slot="reload-icon" className="inline-flex">
              <HugeiconsIcon icon={RefreshIcon} strokeWidth={2} />
            </span>
            {!compact && "Reload"}
          </Button>
          <Button
            variant="outline"
            size={compact ? "icon-sm" : "sm"}
            aria-label="Settings"
            title={compact ? "Settings" : undefined}
            onClick={openSettings}
          >
            <HugeiconsIcon icon={Settings01Icon} strokeWidth={2} />
            {!compact && "Settings"}
          </Button>
        </div>
      </div>
    </header>
  );
}
