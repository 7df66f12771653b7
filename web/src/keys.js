// The toolbar's links and the empty-list link have no address, so they take the focus only
// through tabindex; Enter and Space then run them by the same click a pointer gives.
export function clickOnEnterOrSpace(event) {
  if (event.key !== 'Enter' && event.key !== ' ') return;
  event.preventDefault();
  event.currentTarget.click();
}
