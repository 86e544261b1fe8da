// SPDX-License-Identifier: GPL-3.0-or-later
// The sign-in form. A throttled sign-in keeps the button off for as long as
// the server asked, counting down, so that the wait is visible.
//
//   initSignIn({onSignedIn})
//   showSignIn(sentence, kind, host)   the form, with why it is shown (or nothing)

import { call } from "./api.js";

const form = document.getElementById("signin-form");
const user = document.getElementById("signin-user");
const password = document.getElementById("signin-password");
const error = document.getElementById("signin-error");
const submit = document.getElementById("signin-submit");
const title = document.getElementById("signin-title");

let callbacks = {};
let throttle = null;

function waitBeforeRetry(seconds) {
  clearInterval(throttle);
  const until = performance.now() + seconds * 1000;
  const tick = () => {
    const left = Math.ceil((until - performance.now()) / 1000);
    if (left <= 0) {
      clearInterval(throttle);
      throttle = null;
      submit.disabled = false;
      submit.textContent = "Sign in";
      return;
    }
    submit.disabled = true;
    submit.textContent = `Sign in (wait ${left} s)`;
  };
  tick();
  throttle = setInterval(tick, 250);
}

async function signIn(event) {
  event.preventDefault();
  if (submit.disabled) return;
  if (user.value === "" || password.value === "") {
    error.textContent = "Enter your user name and password.";
    error.className = "error";
    (user.value === "" ? user : password).focus();
    return;
  }
  submit.disabled = true;
  error.textContent = "";
  const { status, data } = await call("POST", "/api/session", { user: user.value, password: password.value });
  submit.disabled = false;
  if (status === 200) {
    password.value = "";
    callbacks.onSignedIn?.(data);
    return;
  }
  error.textContent = data.error;
  error.className = "error";
  if (status === 429 && Number(data.retry_after) > 0) waitBeforeRetry(Number(data.retry_after));
  password.select();
  password.focus();
}

// `kind` is "error" for why the form is back, "info" for a plain note;
// `host` names the machine, for admins with a tab per host.
export function showSignIn(sentence, kind = "error", host = "") {
  title.textContent = host ? `Sign in to ${host}` : "Sign in";
  error.textContent = sentence || "";
  error.className = kind;
  (user.value === "" ? user : password).focus();
}

export function initSignIn(handlers) {
  callbacks = handlers;
  form.addEventListener("submit", signIn);
}
