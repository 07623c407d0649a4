// The Webserver tab: connection status, Resolume's port and address, and Connect.
import { capitalize } from "@/shared/text";
import {
  Button,
  Card,
  CardContent,
  CardDescription,
  CardFooter,
  CardHeader,
  CardTitle,
  Field,
  FieldDescription,
  FieldError,
  FieldGroup,
  FieldLabel,
  Input,
} from "@/shared/kit";
import { useConnectionStore } from "@/shared/stores/connectionStore";
import { useWebserverForm } from "./useWebserverForm";

export function WebserverTab() {
  const status = useConnectionStore((state) => state.status);
  const form = useWebserverForm();

  return (
    <form noValidate onSubmit={form.submit}>
      <Card>
        <CardHeader>
          <CardTitle>Webserver</CardTitle>
          <CardDescription>Configure the connection to Resolume web server.</CardDescription>
        </CardHeader>
        <CardContent className="space-y-4">
          <FieldGroup>
            <Field>
              <FieldLabel htmlFor="connection-status">Status</FieldLabel>
              <Input id="connection-status" disabled readOnly value={capitalize(status)} />
            </Field>
            <Field invalid={form.port.error !== null}>
              <FieldLabel htmlFor="server-port">Server Port</FieldLabel>
              <Input
                id="server-port"
                placeholder="8080"
                value={form.port.value}
                aria-invalid={form.port.error !== null || undefined}
                onChange={(event) => form.changePort(event.target.value)}
                onBlur={form.leavePort}
                {...form.inputProps}
              />
              {form.port.error ? (
                <FieldError>{form.port.error}</FieldError>
              ) : (
                form.port.warning && <FieldDescription>{form.port.warning}</FieldDescription>
              )}
            </Field>
            <Field invalid={form.address.error !== null}>
              <FieldLabel htmlFor="server-address">Server Address</FieldLabel>
              <Input
                id="server-address"
                placeholder="127.0.0.1"
                value={form.address.value}
                aria-invalid={form.address.error !== null || undefined}
                onChange={(event) => form.changeAddress(event.target.value)}
                onBlur={form.leaveAddress}
                {...form.inputProps}
              />
              <FieldError>{form.address.error}</FieldError>
            </Field>
          </FieldGroup>
          <FieldError>{form.connectError}</FieldError>
        </CardContent>
        <CardFooter>
          <Button type="submit" className="w-full" disabled={status !== "disconnected"}>
            {status === "connecting" ? "Connecting..." : "Connect"}
          </Button>
        </CardFooter>
      </Card>
    </form>
  );
}
