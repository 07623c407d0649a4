// The rules for a feedback message: each field shows the first rule it breaks.
import * as v from "valibot";

export type FeedbackField = "name" | "email" | "feedback";
export type FeedbackErrors = Partial<Record<FeedbackField, string>>;

const FeedbackSchema = v.object({
  name: v.pipe(v.string(), v.nonEmpty("Name is required."), v.maxLength(256, "Name must be 256 characters or less.")),
  email: v.pipe(
    v.string(),
    v.nonEmpty("Email is required."),
    v.email("Must be a valid email address."),
    v.maxLength(256, "Email must be 256 characters or less."),
  ),
  feedback: v.pipe(
    v.string(),
    v.nonEmpty("Feedback is required."),
    v.maxLength(4000, "Feedback must be 4000 characters or less."),
  ),
});

export function validateFeedback(values: Record<FeedbackField, string>): FeedbackErrors {
  const result = v.safeParse(FeedbackSchema, values, { abortPipeEarly: true });
  if (result.success) return {};
  const errors: FeedbackErrors = {};
  for (const issue of result.issues) {
    const field = issue.path?.[0]?.key as FeedbackField | undefined;
    if (field && errors[field] === undefined) errors[field] = issue.message;
  }
  return errors;
}
