// The languages a user can pick in the interface.
export const LANGUAGE_OPTIONS = [
  { value: "en", label: "英文" },
  { value: "zh-CN", label: "简体中文" },
] as const;

// The label of a code, or the code itself when the list has no entry for it.
export function languageLabel(code: string): string {
  return LANGUAGE_OPTIONS.find((option) => option.value === code)?.label ?? code;
}
