// The Feedback tab: name, e-mail, message and the choice to send the logs along.
import {
  Button,
  Card,
  CardContent,
  CardDescription,
  CardFooter,
  CardHeader,
  CardTitle,
  Field,
  FieldContent,
  FieldDescription,
  FieldError,
  FieldGroup,
  FieldLabel,
  Input,
  Textarea,
} from "@/shared/kit";
import { Checkbox } from "@/shared/kit/checkbox";
import { useFeedbackForm } from "./useFeedbackForm";

export function FeedbackTab() {
  const { form, change, changeIncludeLogs, submit, inputProps } = useFeedbackForm();
  const { errors } = form;

  return (
    <form noValidate onSubmit={submit}>
      <Card>
        <CardHeader>
          <CardTitle>Feedback</CardTitle>
          <CardDescription>
            Share your thoughts, report issues, or request features to help improve Ovrel.
          </CardDescription>
        </CardHeader>
        <CardContent className="space-y-4">
          <FieldGroup>
            <Field invalid={!!errors.name}>
              <FieldLabel htmlFor="feedback-name">Your Name</FieldLabel>
              <Input
                id="feedback-name"
                value={form.name}
                readOnly={form.loading}
                aria-invalid={!!errors.name || undefined}
                onChange={(event) => change("name", event.target.value)}
                {...inputProps}
              />
              <FieldError>{errors.name}</FieldError>
            </Field>
            <Field invalid={!!errors.email}>
              <FieldLabel htmlFor="feedback-email">Email Address</FieldLabel>
              <Input
                id="feedback-email"
                type="email"
                value={form.email}
                readOnly={form.loading}
                aria-invalid={!!errors.email || undefined}
                onChange={(event) => change("email", event.target.value)}
                {...inputProps}
              />
              <FieldError>{errors.email}</FieldError>
            </Field>
            <Field invalid={!!errors.feedback}>
              <FieldLabel htmlFor="feedback-message">Feedback</FieldLabel>
              <Textarea
                id="feedback-message"
                rows={8}
                fixed
                value={form.feedback}
                readOnly={form.loading}
                aria-invalid={!!errors.feedback || undefined}
                onChange={(event) => change("feedback", event.target.value)}
                {...inputProps}
              />
              <FieldError>{errors.feedback}</FieldError>
            </Field>
            <Field orientation="horizontal">
              <Checkbox
                id="feedback-include-logs"
                aria-labelledby="feedback-include-logs-label"
                aria-describedby="feedback-include-logs-description"
                checked={form.includeLogs}
                readOnly={form.loading}
                onCheckedChange={(checked) => changeIncludeLogs(checked === true)}
              />
              <FieldContent>
                <FieldLabel id="feedback-include-logs-label" htmlFor="feedback-include-logs">
                  Include logs
                </FieldLabel>
                <FieldDescription id="feedback-include-logs-description">
                  Include application logs for debugging
                </FieldDescription>
              </FieldContent>
            </Field>
          </FieldGroup>
          <FieldError>{form.submitError}</FieldError>
          {form.submitted && <p className="text-sm text-muted-foreground">Thank you for your feedback!</p>}
        </CardContent>
        <CardFooter>
          <Button type="submit" className="w-full" disabled={form.loading}>
            {form.loading ? "Sending..." : "Send"}
          </Button>
        </CardFooter>
      </Card>
    </form>
  );
}
