// Files bundled as text (the typefaces' licence notices).
declare module "*?raw" {
  const text: string;
  export default text;
}
