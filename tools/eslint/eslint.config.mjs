// SPDX-License-Identifier: GPL-3.0-or-later
// The page's modules: ES modules run by the browser as they are, no build
// step. The recommended rules, plus what keeps server text out of HTML and
// code out of strings.
import js from "@eslint/js";
import globals from "globals";

export default [
  {
    files: ["web/html/*.js"],
    ...js.configs.recommended,
  },
  {
    files: ["web/html/*.js"],
    languageOptions: {
      ecmaVersion: 2022,
      sourceType: "module",
      globals: globals.browser,
    },
    linterOptions: { reportUnusedDisableDirectives: "error" },
    rules: {
      eqeqeq: "error",
      "no-var": "error",
      "prefer-const": "error",
      "no-eval": "error",
      "no-implied-eval": "error",
      "no-new-func": "error",
      "no-restricted-properties": [
        "error",
        { property: "innerHTML", message: "insert server text as text (textContent)" },
        { property: "outerHTML", message: "insert server text as text (textContent)" },
        { property: "insertAdjacentHTML", message: "insert server text as text" },
        { object: "document", property: "write", message: "build the page with DOM calls" },
      ],
    },
  },
];
