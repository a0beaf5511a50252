export { ComposeWindow } from './compose/ComposeWindow';
export { ReaderWindow } from './reader/ReaderWindow';
