// The Feedback tab's form: the texts as typed, their messages, and sending them to the makers.
import { useState, type FormEvent } from "react";
import { invokeCommand } from "@/shared/bridge";
import { useCompositionGuard } from "@/shared/hooks/useCompositionGuard";
import { errorText } from "@/shared/text";
import { validateFeedback, type FeedbackErrors, type FeedbackField } from "./validation";

export interface FeedbackForm {
  name: string;
  email: string;
  feedback: string;
  includeLogs: boolean;
  errors: FeedbackErrors;
  loading: boolean;
  submitted: boolean;
  submitError: string | null;
}

const emptyForm: FeedbackForm = {
  name: "",
  email: "",
  feedback: "",
  includeLogs: false,
  errors: {},
  loading: false,
  submitted: false,
  submitError: null,
};

export function useFeedbackForm() {
  const [form, setForm] = useState<FeedbackForm>(emptyForm);
  const composition = useCompositionGuard();

  const change = (field: FeedbackField, value: string) =>
    setForm((current) => ({
      ...current,
      [field]: value,
      errors: { ...current.errors, [field]: undefined },
      submitError: null,
    }));

  const changeIncludeLogs = (checked: boolean) =>
    setForm((current) => ({ ...current, includeLogs: checked, submitError: null }));

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (composition.isComposing() || form.loading) return;
    const { name, email, feedback, includeLogs } = form;
    const errors = validateFeedback({ name, email, feedback });
    if (Object.keys(errors).length > 0) {
      setForm((current) => ({ ...current, errors }));
      return;
    }
    setForm((current) => ({ ...current, loading: true, submitError: null }));
    try {
      await invokeCommand("send_feedback", { name, email, feedback, includeLogs });
      setForm({ ...emptyForm, submitted: true });
    } catch (error) {
      setForm((current) => ({ ...current, loading: false, submitError: errorText(error) }));
    }
  };

  return { form, change, changeIncludeLogs, submit, inputProps: composition.inputProps };
}
