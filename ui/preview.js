// The page form's preview: the text as the page will show it, rendered by the server a
// moment after the writer stops typing. Without this script the form works as it is.
document.addEventListener("DOMContentLoaded", () => {
  const form = document.getElementById("page-form");
  const text = document.getElementById("page-body-input");
  const preview = document.getElementById("page-preview");
  if (!form || !text || !preview) return;
  const token = form.querySelector('input[name="csrf"]');
  let timer = null;
  let asked = 0;

  async function show() {
    const mine = ++asked;
    const body = new URLSearchParams({ csrf: token ? token.value : "", body: text.value });
    try {
      const answer = await fetch("/pages/preview", { method: "POST", body, credentials: "same-origin" });
      if (mine !== asked) return;  // a later one is on its way
      if (!answer.ok) {
        preview.textContent = "No preview: " + (await answer.text());
      } else {
        // The server's rendering lets no raw HTML or unsafe link through, as on the page.
        preview.innerHTML = (await answer.json()).html;
      }
      preview.hidden = false;
    } catch (e) {
      if (mine === asked) preview.textContent = "No preview: the site cannot be reached.";
    }
  }

  text.addEventListener("input", () => {
    clearTimeout(timer);
    timer = setTimeout(show, 400);
  });
  if (text.value) show();
});
