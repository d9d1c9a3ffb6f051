// The download proxy's password stays out of local storage and off the screen:
// the stored address keeps the user name, and the password lives in the
// credential store beside the model-server secrets. Commands receive the
// address with the password put back.

// "scheme://user:password@host…" (the scheme may be missing): the address
// without the password, and the password (null when the text carries none).
export function splitProxyPassword(text: string): { url: string; password: string | null } {
  const match = /^([a-z][a-z0-9+.-]*:\/\/)?([^@/?#]*)@(.*)$/i.exec(text);
  if (!match) return { url: text, password: null };
  const [, scheme = "", userinfo, rest] = match;
  const colon = userinfo.indexOf(":");
  if (colon < 0) return { url: text, password: null };
  return { url: `${scheme}${userinfo.slice(0, colon)}@${rest}`, password: userinfo.slice(colon + 1) };
}

// Whether the address names a user (and so may have a password to go with it).
export function proxyHasUser(url: string): boolean {
  return /^([a-z][a-z0-9+.-]*:\/\/)?[^:@/?#]+@/i.test(url);
}

// The address with the password put back after its user name.
export function proxyUrlWithPassword(url: string, password: string): string {
  if (!password) return url;
  const match = /^([a-z][a-z0-9+.-]*:\/\/)?([^:@/?#]+)@(.*)$/i.exec(url);
  if (!match) return url;
  const [, scheme = "", user, rest] = match;
  return `${scheme}${user}:${password}@${rest}`;
}
