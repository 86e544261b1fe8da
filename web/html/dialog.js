// SPDX-License-Identifier: GPL-3.0-or-later
// One question at a time in a modal dialog, answered with one of two buttons
// (Escape answers the safe one). The focus returns to where it was.
//
//   ask({title, text, go, stay}) -> Promise<boolean>  true when `go` was chosen

const dialog = document.getElementById("ask");
const title = document.getElementById("ask-title");
const text = document.getElementById("ask-text");
const go = document.getElementById("ask-go");
const stay = document.getElementById("ask-stay");

export function ask(question) {
  const before = document.activeElement;
  title.textContent = question.title;
  text.textContent = question.text;
  go.textContent = question.go;
  stay.textContent = question.stay;
  return new Promise((resolve) => {
    const answer = (yes) => {
      go.removeEventListener("click", onGo);
      stay.removeEventListener("click", onStay);
      dialog.removeEventListener("cancel", onStay);
      dialog.close();
      before?.focus?.();
      resolve(yes);
    };
    const onGo = () => answer(true);
    const onStay = (event) => {
      event.preventDefault();
      answer(false);
    };
    go.addEventListener("click", onGo);
    stay.addEventListener("click", onStay);
    dialog.addEventListener("cancel", onStay);
    dialog.showModal();
    stay.focus();
  });
}
