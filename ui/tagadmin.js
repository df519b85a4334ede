// The tag admin page: lists the tags through the tag API and sends an admin's changes to
// it. Each write carries the page's anti-forgery token in the header X-CSRF-Token.
document.addEventListener("DOMContentLoaded", () => {
  "use strict";
  const root = document.getElementById("tag-admin");
  if (!root) return;
  const api = root.dataset.api;
  const token = root.dataset.csrf;
  const rows = document.getElementById("tag-rows");
  const empty = document.getElementById("tag-empty");
  const status = document.getElementById("tag-status");
  const addForm = document.getElementById("tag-add");
  const addName = document.getElementById("tag-add-name");
  const addType = document.getElementById("tag-add-type");
  const types = Array.from(addType.options, (option) => option.value);

  function say(text, isError) {
    status.textContent = text;
    status.classList.toggle("error", Boolean(isError));
  }

  // One call of the API; the answer's JSON, or null for 204. A refusal throws with the
  // API's message (or the status, for an answer that is not JSON).
  async function call(method, url, body) {
    const headers = { "Accept": "application/json" };
    const init = { method, headers, credentials: "same-origin" };
    if (method !== "GET") headers["X-CSRF-Token"] = token;
    if (body !== undefined) {
      headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body);
    }
    const response = await fetch(url, init);
    if (response.status === 204) return null;
    const text = await response.text();
    let data = null;
    try {
      data = JSON.parse(text);
    } catch (e) {
      data = null;
    }
    if (!response.ok) {
      const why = data && typeof data.error === "string" ? data.error : text || response.statusText;
      throw new Error(why + " (" + response.status + ")");
    }
    return data;
  }

  function typeChoice(current) {
    const select = document.createElement("select");
    select.name = "Type";
    select.setAttribute("aria-label", "Type");
    const choices = types.includes(current) ? types : [current].concat(types);
    for (const type of choices) {
      const option = document.createElement("option");
      option.value = type;
      option.textContent = type;
      option.selected = type === current;
      select.appendChild(option);
    }
    return select;
  }

  function button(text, className, type) {
    const b = document.createElement("button");
    b.type = type;
    b.className = className;
    b.textContent = text;
    return b;
  }

  function tagRow(tag) {
    const item = document.createElement("li");
    item.className = "tag-row" + (tag.Disabled ? " disabled" : "");
    item.dataset.id = tag.ID;
    const form = document.createElement("form");
    const name = document.createElement("input");
    name.type = "text";
    name.name = "Name";
    name.value = tag.Name;
    name.maxLength = 64;
    name.required = true;
    name.setAttribute("aria-label", "Name");
    const type = typeChoice(tag.Type);
    const flag = document.createElement("label");
    flag.className = "flag";
    const disabled = document.createElement("input");
    disabled.type = "checkbox";
    disabled.name = "Disabled";
    disabled.checked = Boolean(tag.Disabled);
    flag.append(disabled, "Disabled");
    const save = button("Save", "save", "submit");
    const remove = button("Delete", "delete", "button");
    form.append(name, type, flag, save, remove);
    item.appendChild(form);

    form.addEventListener("submit", async (event) => {
      event.preventDefault();
      try {
        const changed = await call("PATCH", api + "/" + encodeURIComponent(tag.ID),
                                   { Type: type.value, Name: name.value, Disabled: disabled.checked });
        say("Saved " + changed.Name + ".");
        await load();
      } catch (e) {
        say("Not saved: " + e.message, true);
      }
    });
    remove.addEventListener("click", async () => {
      if (!window.confirm("Delete the tag " + tag.Name + "?")) return;
      try {
        await call("DELETE", api + "/" + encodeURIComponent(tag.ID));
        say("Deleted " + tag.Name + ".");
        await load();
      } catch (e) {
        say("Not deleted: " + e.message, true);
      }
    });
    return item;
  }

  async function load() {
    const tags = await call("GET", api);
    rows.replaceChildren(...tags.map(tagRow));
    empty.hidden = tags.length > 0;
    root.dataset.loaded = "true";
  }

  addForm.addEventListener("submit", async (event) => {
    event.preventDefault();
    try {
      const added = await call("POST", api, { Type: addType.value, Name: addName.value });
      addName.value = "";
      say("Added " + added.Name + ".");
      await load();
    } catch (e) {
      say("Not added: " + e.message, true);
    }
  });

  load().catch((e) => say("The tags cannot be loaded: " + e.message, true));
});
