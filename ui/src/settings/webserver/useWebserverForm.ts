// The Webserver tab's state: the fields as typed, their messages, and what leaving a field or Connect does.
import { useEffect, useRef, useState, type FormEvent } from "react";
import { invokeCommand } from "@/shared/bridge";
import { useCompositionGuard } from "@/shared/hooks/useCompositionGuard";
import { UNSUPPORTED_VERSION_PREFIX, connectionStore } from "@/shared/stores/connectionStore";
import {
  DEFAULT_RESOLUME_URL,
  buildResolumeUrl,
  parseResolumeUrl,
  type ResolumeScheme,
} from "@/shared/stores/resolumeUrl";
import { errorText } from "@/shared/text";
import { validateAddress, validatePort } from "./validation";

interface PortField {
  value: string;
  error: string | null;
  warning: string | null;
}

interface AddressField {
  value: string;
  error: string | null;
}

// Saves go through the page's queue, so one begun by leaving the tab still ends after the tab is gone.
function saveAddress(scheme: ResolumeScheme, address: string, port: string) {
  const url = buildResolumeUrl(scheme, address, port);
  connectionStore
    .getState()
    .saveAddress(url)
    .catch((error: unknown) => console.error("Failed to save webserver config:", error));
}

export function useWebserverForm() {
  const [port, setPort] = useState<PortField>({ value: "", error: null, warning: null });
  const [address, setAddress] = useState<AddressField>({ value: "", error: null });
  const [connectError, setConnectError] = useState<string | null>(null);
  // Handlers read the newest text from here, not from a render that may be behind.
  const portText = useRef("");
  const addressText = useRef("");
  const scheme = useRef<ResolumeScheme>("ws");
  const composition = useCompositionGuard();

  useEffect(() => {
    let shown = true;
    invokeCommand("get_config").then(
      (config) => {
        if (!shown) return;
        const url = config.resolume_url || DEFAULT_RESOLUME_URL;
        const parts = parseResolumeUrl(url);
        portText.current = parts.port;
        addressText.current = parts.address;
        scheme.current = parts.scheme;
        setPort({ value: parts.port, error: null, warning: null });
        setAddress({ value: parts.address, error: null });
        connectionStore.getState().setAddressFromUrl(url);
      },
      (error: unknown) => console.error("Failed to load config:", error),
    );
    return () => {
      shown = false;
    };
  }, []);

  const changePort = (value: string) => {
    portText.current = value;
    setPort({ value, error: null, warning: null });
  };

  const changeAddress = (value: string) => {
    addressText.current = value;
    setAddress({ value, error: null });
  };

  const leavePort = () => {
    const check = validatePort(portText.current);
    setPort((field) => ({ ...field, error: check.error, warning: check.warning }));
    if (check.port === null || validateAddress(addressText.current) !== null) return;
    saveAddress(scheme.current, addressText.current, check.port);
  };

  const leaveAddress = () => {
    const error = validateAddress(addressText.current);
    setAddress((field) => ({ ...field, error }));
    const check = validatePort(portText.current);
    if (error !== null || check.port === null) return;
    saveAddress(scheme.current, addressText.current, check.port);
  };

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (composition.isComposing() || connectionStore.getState().status !== "disconnected") return;
    setConnectError(null);
    try {
      await connectionStore.getState().connect();
    } catch (error) {
      // A version refusal already shows its notice.
      if (errorText(error).startsWith(UNSUPPORTED_VERSION_PREFIX)) return;
      setConnectError(error instanceof Error ? error.message : "Failed to connect");
    }
  };

  return {
    port,
    address,
    connectError,
    changePort,
    changeAddress,
    leavePort,
    leaveAddress,
    submit,
    inputProps: composition.inputProps,
  };
}
