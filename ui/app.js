// Marks the page as scripted and shows the local time of the visit in the footer.
document.addEventListener("DOMContentLoaded", () => {
  document.documentElement.classList.add("js");
  const footer = document.querySelector("footer.site");
  if (footer) {
    const note = document.createElement("p");
    note.className = "visited";
    note.textContent = "Visited " + new Date().toLocaleString();
    footer.appendChild(note);
  }
});
